#pragma once

// What a check body uses: failing with a message, the equality assertion, the
// structural forms of values, the printing facility (captured per check), and
// a thread helper whose threads print into the same capture.

#include <concepts>
#include <functional>
#include <memory>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace runner {

/// Thrown by a failing check; the runner catches it on the check's thread.
struct CheckFailure {
    std::string message;
    std::source_location location;
};

/// Fails the running check with `message`.
[[noreturn]] void fail(std::string message,
                       std::source_location location = std::source_location::current());

// ---- structural forms --------------------------------------------------------------------------
// Integers in decimal, texts quoted with escapes, optionals as None / Some(...),
// enumerations by variant name (each enumeration supplies a `debug_form`
// overload in its own namespace, found by argument-dependent lookup).

std::string debug_form(bool value);
std::string debug_form(char value);
std::string debug_form(std::string_view value);
inline std::string debug_form(const std::string& value) { return debug_form(std::string_view(value)); }
inline std::string debug_form(const char* value) { return debug_form(std::string_view(value)); }

template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
std::string debug_form(T value) {
    return std::to_string(value);
}

template <class T>
std::string debug_form(const std::optional<T>& value) {
    if (!value) return "None";
    return "Some(" + debug_form(*value) + ")";
}

// ---- assertions --------------------------------------------------------------------------------

/// "assertion `left == right` failed\n  left: L\n right: R"
std::string assertion_message(std::string_view left, std::string_view right);
/// "assertion `left == right` failed: MESSAGE\n  left: L\n right: R"
std::string assertion_message(std::string_view left, std::string_view right,
                              std::string_view message);

template <class L, class R>
void assert_eq(const L& left, const R& right,
               std::source_location location = std::source_location::current()) {
    if (!(left == right)) fail(assertion_message(debug_form(left), debug_form(right)), location);
}

template <class L, class R>
void assert_eq(const L& left, const R& right, std::string_view message,
               std::source_location location = std::source_location::current()) {
    if (!(left == right)) {
        fail(assertion_message(debug_form(left), debug_form(right), message), location);
    }
}

// ---- printing ----------------------------------------------------------------------------------
// Checks print through these, never through std::cout: the text goes into the
// running check's capture buffer, or straight to the real stream when capture
// is off (or outside any check).

void print(std::string_view text);
void println(std::string_view text);
void eprint(std::string_view text);
void eprintln(std::string_view text);

// ---- threads -----------------------------------------------------------------------------------

class CaptureSink;

/// The capture of the calling thread (none outside a check, or with capture
/// off), for handing to another thread.
class CaptureHandle {
public:
    static CaptureHandle current();

    /// Makes this capture the calling thread's until the scope ends.
    class Scope {
    public:
        explicit Scope(const CaptureHandle& handle);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::shared_ptr<CaptureSink> previous_;
    };

private:
    std::shared_ptr<CaptureSink> sink_;
};

/// Starts a thread whose printing lands in the calling check's capture.
template <class F, class... Args>
std::thread spawn(F&& function, Args&&... args) {
    return std::thread(
        [handle = CaptureHandle::current(), fn = std::forward<F>(function)](auto&&... inner) mutable {
            CaptureHandle::Scope scope(handle);
            std::invoke(fn, std::forward<decltype(inner)>(inner)...);
        },
        std::forward<Args>(args)...);
}

}  // namespace runner
