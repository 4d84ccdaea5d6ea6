#include <cstdlib>
#include <system_error>

#include "quarnel_dat/portal_dat_path.hpp"
#include "text_internal/utf8.hpp"

#ifndef QUARNEL_DAT_SOURCE_DIR
#error "QUARNEL_DAT_SOURCE_DIR must name the library's source directory"
#endif

namespace quarnel_dat::utils {

namespace {

// Metadata through symbolic links; any error counts as "not there".
bool path_exists(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

}  // namespace

std::optional<std::filesystem::path> get_portal_dat_path_from(
    const std::filesystem::path& source_dir) {
    if (const char* value = std::getenv("QUARNEL_PORTAL_DAT");
        value != nullptr && text_internal::is_valid_utf8(value)) {
        std::filesystem::path candidate(value);
        // The empty path names nothing; exists() already says so.
        if (path_exists(candidate))
            return candidate;
    }
    // Kept as written, ".." and all: the caller sees where the search looked.
    std::filesystem::path fallback = source_dir / "../../" / "dats/portal.dat";
    if (path_exists(fallback))
        return fallback;
    return std::nullopt;
}

std::optional<std::filesystem::path> get_portal_dat_path() {
    return get_portal_dat_path_from(QUARNEL_DAT_SOURCE_DIR);
}

}  // namespace quarnel_dat::utils
