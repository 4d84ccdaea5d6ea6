// Placeholder: the runner's own sources replace this file.
#include "runner/check.hpp"

#include <cstdio>

namespace runner {

class CaptureSink {};

// Throws CheckFailure rather than returning, so the check body unwinds to the runner's catch; the
// location defaults in the header to the caller's call site.
void fail(std::string message, std::source_location location) {
    throw CheckFailure{std::move(message), location};
}

std::string debug_form(bool value) { return value ? "true" : "false"; }
// A char is shown in single quotes and a text in double quotes, both written as they are, so `'x'`
// and `"x"` stay apart in assertion output.
std::string debug_form(char value) { return std::string("'") + value + "'"; }
std::string debug_form(std::string_view value) { return "\"" + std::string(value) + "\""; }

std::string assertion_message(std::string_view left, std::string_view right) {
    // The extra leading space before "left:" lines both colons up, e.g. left "1", right "2" gives
    // "  left: 1" over " right: 2".
    return "assertion `left == right` failed\n  left: " + std::string(left) +
           "\n right: " + std::string(right);
}
std::string assertion_message(std::string_view left, std::string_view right,
                              std::string_view message) {
    return "assertion `left == right` failed: " + std::string(message) +
           "\n  left: " + std::string(left) + "\n right: " + std::string(right);
}

// fwrite takes an explicit length, so the view needs no terminator and embedded NULs are written
// too.
void print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }
void println(std::string_view text) { print(text); print("\n"); }
void eprint(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }
void eprintln(std::string_view text) { eprint(text); eprint("\n"); }

CaptureHandle CaptureHandle::current() { return {}; }
CaptureHandle::Scope::Scope(const CaptureHandle&) {}
CaptureHandle::Scope::~Scope() = default;

}  // namespace runner

// Placeholder entry until the runner lands: runs every check in order.
#include "runner/runner.hpp"
#include <vector>
namespace runner {
// Runs the checks in registry order on the calling thread. A CheckFailure marks that check FAILED
// and sets status 101, which later passes do not reset. Any other exception leaves run_main.
int run_main(std::span<const std::string_view>, std::span<const CheckDescriptor> registry) {
    int status = 0;
    for (const auto& check : registry) {
        try {
            check.body();
            std::printf("test %.*s ... ok\n", static_cast<int>(check.name.size()), check.name.data());
        } catch (const CheckFailure& failure) {
            std::printf("test %.*s ... FAILED\n%s\n", static_cast<int>(check.name.size()),
                        check.name.data(), failure.message.c_str());
            status = 101;
        }
    }
    return status;
}
int run_main(int argc, char** argv, std::span<const CheckDescriptor> registry) {
    // The views point into argv's strings, which outlive this call.
    std::vector<std::string_view> args(argv, argv + argc);
    return run_main(args, registry);
}
}  // namespace runner
