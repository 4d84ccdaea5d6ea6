#pragma once

// The check runner's entry: check descriptors, and running a registry of them
// from a command line.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace runner {

/// Where a check's name stands in its source file.
struct SourceSpan {
    std::string_view file;
    std::uint32_t start_line = 0;
    std::uint32_t start_column = 0;
    std::uint32_t end_line = 0;
    std::uint32_t end_column = 0;
};

enum class ShouldFail : std::uint8_t {
    No,
    Yes,
    YesWithMessage,  ///< the failure's message must contain `expected_message`
};

enum class CheckKind : std::uint8_t {
    Unit,
    Integration,
    Documentation,
    Unclassified,
};

struct CheckDescriptor {
    std::string_view name;
    bool ignored = false;
    std::optional<std::string_view> ignore_message;
    ShouldFail should_fail = ShouldFail::No;
    std::string_view expected_message;
    SourceSpan source;
    bool compile_fail = false;
    bool no_run = false;
    CheckKind kind = CheckKind::Integration;
    void (*body)() = nullptr;
};

/// Runs the checks of `registry` as the command line `args` (program path
/// first) asks, writing the report to standard output. Returns the process's
/// exit status: 0 when no selected check failed, 101 otherwise.
int run_main(std::span<const std::string_view> args, std::span<const CheckDescriptor> registry);

/// The same for main's own arguments.
int run_main(int argc, char** argv, std::span<const CheckDescriptor> registry);

}  // namespace runner
