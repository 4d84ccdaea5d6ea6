#pragma once

// One run from a command line: parse the options, select, then list, print
// the usage text, or configure the workers, capture and colour and run. With
// the environment injected (environment.hpp), unit tests drive it in process;
// run_main hands it the process's own.

#include <span>
#include <string_view>

#include "runner/environment.hpp"
#include "runner/runner.hpp"

namespace runner {

/// Runs `registry` as the command line `args` (program path first, if any)
/// asks, in `environment`. Returns the exit status: 0, or 101.
int run(std::span<const std::string_view> args, std::span<const CheckDescriptor> registry,
        const RunEnvironment& environment);

/// Exit status of a failed run or a wrong command line.
inline constexpr int kFailureStatus = 101;

}  // namespace runner
