/*
 * Wraps a native handle from the platform layer: opening, length and close forward to it, and
 * reads at an offset go through detail::read_exact_at with that handle.
 */
#include "quarnel_dat/file.hpp"

#include "detail/read_at.hpp"
#include "platform/platform.hpp"

namespace quarnel_dat {

Result<File, IoError> File::open_read_only(const std::filesystem::path& path) {
    auto handle = platform::open_read_only(path);
    if (!handle)
        return std::move(handle).error();
    return File(*handle);
}

Result<std::uint64_t, IoError> File::length() const {
    return platform::file_length(handle_);
}

void File::close() noexcept {
    if (handle_ != kNoHandle) {
        platform::close(handle_);
        // Resetting the handle makes a second close do nothing.
        handle_ = kNoHandle;
    }
}

namespace utils {

Result<void, IoError> read_exact_at_compat(const File& file, std::span<std::uint8_t> buffer,
                                           std::uint64_t offset) {
    return detail::read_exact_at(file.native_handle(), buffer, offset);
}

}  // namespace utils
}  // namespace quarnel_dat
