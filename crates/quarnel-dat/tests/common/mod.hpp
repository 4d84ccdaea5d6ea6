#pragma once

// The executable's shared module.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "runner/runner.hpp"

namespace common {

/// Where portal.dat is, exactly as the library finds it.
std::optional<std::filesystem::path> get_portal_dat_path();

/// Where a check's name stands in its definition, written `void NAME() {` at
/// the start of line `line` of `file` (a path from the repository's top): the
/// source span of its descriptor. Take `line` from __LINE__ right above the
/// definition, so it follows the code.
constexpr runner::SourceSpan definition_span(std::string_view file, std::uint32_t line,
                                             std::string_view name) {
    constexpr std::uint32_t kNameColumn = 6;  // after "void "
    return {file, line, kNameColumn, line, kNameColumn + static_cast<std::uint32_t>(name.size())};
}

}  // namespace common
