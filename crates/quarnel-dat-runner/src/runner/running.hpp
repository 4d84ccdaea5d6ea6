#pragma once

// Running the selected checks: each on a worker thread of its own with its
// output captured (or forwarded), at most `workers` at once, results handed to
// the reporter in the order the checks finish, and checks that run long
// announced. Formats nothing itself.

#include <cstddef>
#include <vector>

#include "runner/environment.hpp"
#include "runner/output.hpp"
#include "runner/reporting.hpp"
#include "runner/selection.hpp"

namespace runner {

struct RunSettings {
    std::size_t workers = 1;
    bool capture = true;
    /// False with --bench alone: every check is reported ignored.
    bool run_checks = true;
};

/// Runs and reports every selected check. Stops starting checks when a
/// thread cannot be created or the reporter is no longer healthy, but always
/// waits for the running ones. Returns false when a thread could not be
/// created.
bool run_checks(const std::vector<Selected>& checks, const RunSettings& settings,
                const RunEnvironment& environment, Streams& streams, Reporter& reporter);

}  // namespace runner
