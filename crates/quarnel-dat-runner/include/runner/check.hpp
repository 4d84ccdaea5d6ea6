#pragma once

// What a check body uses: failing with a message, the equality assertion, the
// structural forms of values, the printing facility (captured per check), and
// a thread helper whose threads print into the same capture.

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ranges>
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
// ranges as [a, b], enumerations by variant name (each enumeration supplies a
// `debug_form` overload in its own namespace, found by argument-dependent lookup).

std::string debug_form(bool value);
/// 'a', with escapes: '\'', '\n', '\u{1b}', '\xff'.
std::string debug_form(char value);
/// "a\"b\n": \" \\ \n \r \t \0 escaped, other control characters as \u{..},
/// bytes that are not UTF-8 as \x.. .
std::string debug_form(std::string_view value);
inline std::string debug_form(const std::string& value) {
    return debug_form(std::string_view(value));
}
inline std::string debug_form(const char* value) {
    return debug_form(std::string_view(value));
}
inline std::string debug_form(std::nullopt_t) {
    return "None";
}

template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) std::string debug_form(T value);

template <class T>
std::string debug_form(const std::optional<T>& value);

template <std::ranges::input_range R>
requires(!std::convertible_to<const R&, std::string_view>) std::string debug_form(const R& range);

template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) std::string debug_form(T value) {
    if constexpr (std::is_signed_v<T>) {
        return std::to_string(static_cast<long long>(value));
    } else {
        return std::to_string(static_cast<unsigned long long>(value));
    }
}

template <class T>
std::string debug_form(const std::optional<T>& value) {
    if (!value) {
        return "None";
    }
    return "Some(" + debug_form(*value) + ")";
}

template <std::ranges::input_range R>
requires(!std::convertible_to<const R&, std::string_view>) std::string debug_form(const R& range) {
    std::string out = "[";
    bool first = true;
    for (const auto& element : range) {
        if (!first) {
            out += ", ";
        }
        first = false;
        out += debug_form(element);
    }
    out += "]";
    return out;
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
    if (!(left == right)) {
        fail(assertion_message(debug_form(left), debug_form(right)), location);
    }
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

/// A check's capture (or none), for handing to another thread.
class CaptureHandle {
  public:
    CaptureHandle() = default;
    /// The runner makes the sink; checks only pass handles on.
    explicit CaptureHandle(std::shared_ptr<CaptureSink> sink) : sink_(std::move(sink)) {}

    /// The capture of the calling thread (none outside a check).
    static CaptureHandle current();

    /// Makes this capture the calling thread's until the scope ends: on a
    /// check's own thread (the runner) and on threads it starts (`spawn`).
    class Scope {
      public:
        explicit Scope(const CaptureHandle& handle);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        std::shared_ptr<CaptureSink> sink_;
        const std::shared_ptr<CaptureSink>* previous_;
    };

  private:
    std::shared_ptr<CaptureSink> sink_;
};

namespace detail {
/// Runs `call(context)` for a thread started by `spawn`. A failure escaping
/// it is reported into the capture and fails the check that owns the capture,
/// instead of ending the process.
void run_spawned(void (*call)(void*), void* context);
}  // namespace detail

/// Starts a thread whose printing lands in the calling check's capture. A
/// failure on that thread fails the calling check.
template <class F, class... Args>
std::thread spawn(F&& function, Args&&... args) {
    return std::thread(
        [handle = CaptureHandle::current(),
         fn = std::forward<F>(function)](auto&&... inner) mutable {
            CaptureHandle::Scope scope(handle);
            auto call = [&] { std::invoke(fn, std::forward<decltype(inner)>(inner)...); };
            detail::run_spawned([](void* context) { (*static_cast<decltype(call)*>(context))(); },
                                &call);
        },
        std::forward<Args>(args)...);
}

}  // namespace runner
