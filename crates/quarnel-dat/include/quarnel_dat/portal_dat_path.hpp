#pragma once

// Where the archive portal.dat is to be found.

#include <filesystem>
#include <optional>

namespace quarnel_dat::utils {

/// Where portal.dat is: `QUARNEL_PORTAL_DAT` if it names something that
/// exists, else `<library dir>/../../dats/portal.dat` if that exists, else
/// nothing. The library directory is fixed at build time.
std::optional<std::filesystem::path> get_portal_dat_path();

/// The same search with `source_dir` standing for the library directory.
std::optional<std::filesystem::path> get_portal_dat_path_from(
    const std::filesystem::path& source_dir);

}  // namespace quarnel_dat::utils
