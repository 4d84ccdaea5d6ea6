/*
 * Positioned reads over a File's descriptor: read_at_most repeats pread64 until the buffer is full
 * or the file ends, and read_exact_at_compat builds the exact read on top of it by turning any
 * short count into an unexpected-EOF error.
 */
#include "utils/read_at.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <utility>

#include "quarnel_dat/utils.hpp"

namespace quarnel_dat {

namespace detail {

Result<std::size_t, IoError> read_at_most(const File& file, std::span<std::uint8_t> buffer,
                                          std::uint64_t offset) {
    constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off64_t>::max());
    // Rejects with EINVAL any offset or buffer whose end would pass the largest off64_t, so offset
    // + filled never overflows the cast below.
    if (offset > kMaxOffset || buffer.size() > kMaxOffset - offset) {
        return IoError::from_os(EINVAL);
    }
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const ssize_t got = ::pread64(file.fd(), buffer.data() + filled, buffer.size() - filled,
                                      static_cast<off64_t>(offset + filled));
        if (got < 0) {
            // An interrupted read is retried at the same position.
            if (errno == EINTR)
                continue;
            return IoError::last_os_error();
        }
        // A zero-byte read is the end of the file, and the bytes filled so far are returned.
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    return filled;
}

}  // namespace detail

namespace utils {

Result<void, IoError> read_exact_at_compat(const File& file, std::span<std::uint8_t> buffer,
                                           std::uint64_t offset) {
    auto filled = detail::read_at_most(file, buffer, offset);
    if (!filled)
        return std::move(filled).error();
    if (*filled < buffer.size())
        return IoError::unexpected_eof();
    return {};
}

}  // namespace utils

}  // namespace quarnel_dat
