/*
 * Walks the registry once. A check is kept when some filter matches its name (or there are no
 * filters), no skip pattern matches it, and the ignored mode admits it. Matching is by substring,
 * or by whole-name equality with exact.
 */
#include "runner/selection.hpp"

#include <algorithm>
#include <string>
#include <string_view>

namespace runner {
namespace {

bool matches(std::string_view name, std::string_view filter, bool exact) {
    return exact ? name == filter : name.find(filter) != std::string_view::npos;
}

}  // namespace

Selection select(std::span<const CheckDescriptor> registry, const Options& options) {
    Selection selection;
    for (const CheckDescriptor& check : registry) {
        const auto match = [&](const std::string& filter) {
            return matches(check.name, filter, options.exact);
        };
        if (!options.filters.empty() &&
            std::none_of(options.filters.begin(), options.filters.end(), match)) {
            continue;
        }
        if (std::any_of(options.skip.begin(), options.skip.end(), match)) {
            continue;
        }
        // Yes and Only both make a kept check run. Only also drops every check not marked ignored,
        // and those drops count as filtered out.
        bool ignored = check.ignored;
        switch (options.run_ignored) {
            case RunIgnored::No:
                break;
            case RunIgnored::Yes:
                ignored = false;
                break;
            case RunIgnored::Only:
                if (!check.ignored) {
                    continue;
                }
                ignored = false;
                break;
        }
        selection.checks.push_back({&check, ignored});
    }
    // Example: a registry of 5 with 2 kept gives 3.
    selection.filtered_out = registry.size() - selection.checks.size();
    return selection;
}

}  // namespace runner
