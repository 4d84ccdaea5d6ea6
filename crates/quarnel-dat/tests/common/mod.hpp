#pragma once

// The executable's shared module.

#include <filesystem>
#include <optional>

namespace common {

/// Where portal.dat is, exactly as the library finds it.
std::optional<std::filesystem::path> get_portal_dat_path();

}  // namespace common
