/*
 * Positioned reads that loop until a buffer is full: read_progress_at reports how many bytes
 * arrived and any error, and read_exact_at turns a short result into an error.
 */
#include "detail/read_at.hpp"

#include <limits>

#include "platform/platform.hpp"

namespace quarnel_dat::detail {

ReadProgress read_progress_at(File::NativeHandle file, std::span<std::uint8_t> buffer,
                              std::uint64_t offset) {
    ReadProgress progress;
    // Rejects a range whose end would wrap past the top of uint64 before any read is made.
    if (buffer.size() > std::numeric_limits<std::uint64_t>::max() - offset) {
        progress.error = IoError::from_os(platform::invalid_argument_error());
        return progress;
    }
    while (progress.filled < buffer.size()) {
        auto got =
            platform::read_at(file, buffer.subspan(progress.filled), offset + progress.filled);
        if (!got) {
            progress.error = got.error();
            break;
        }
        // Zero bytes means end of file; the short count reaches read_exact_at as unexpected_eof.
        if (*got == 0)
            break;
        progress.filled += *got;
    }
    return progress;
}

Result<void, IoError> read_exact_at(File::NativeHandle file, std::span<std::uint8_t> buffer,
                                    std::uint64_t offset) {
    const ReadProgress progress = read_progress_at(file, buffer, offset);
    if (progress.error)
        return *progress.error;
    if (progress.filled < buffer.size())
        return IoError::unexpected_eof();
    return {};
}

}  // namespace quarnel_dat::detail
