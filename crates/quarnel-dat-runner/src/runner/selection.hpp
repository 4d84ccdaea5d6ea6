#pragma once

// Which checks of a registry a command line selects: name filters, --skip,
// --exact, and the handling of ignored checks.

#include <cstddef>
#include <span>
#include <vector>

#include "runner/options.hpp"
#include "runner/runner.hpp"

namespace runner {

struct Selected {
    const CheckDescriptor* check;
    /// Reported ignored without running (the descriptor's flag after
    /// --include-ignored or --ignored).
    bool ignored;
};

struct Selection {
    std::vector<Selected> checks;  ///< in registry order
    std::size_t filtered_out = 0;  ///< registry entries not selected
};

/// The checks of `registry` that `options` select.
Selection select(std::span<const CheckDescriptor> registry, const Options& options);

}  // namespace runner
