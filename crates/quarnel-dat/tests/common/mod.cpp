/*
 * Forwards the portal.dat lookup to the library unchanged, so checks and library agree.
 */
#include "common/mod.hpp"

#include <quarnel_dat/utils.hpp>

namespace common {

std::optional<std::filesystem::path> get_portal_dat_path() {
    return quarnel_dat::utils::get_portal_dat_path();
}

}  // namespace common
