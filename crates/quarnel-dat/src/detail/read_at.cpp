#include "detail/read_at.hpp"

#include <cerrno>
#include <limits>

#include "platform/platform.hpp"

namespace quarnel_dat::detail {

ReadProgress read_progress_at(const File& file, std::span<std::uint8_t> buffer,
                              std::uint64_t offset) {
    ReadProgress progress;
    if (buffer.size() > std::numeric_limits<std::uint64_t>::max() - offset) {
        progress.error = IoError::from_os(EINVAL);
        return progress;
    }
    while (progress.filled < buffer.size()) {
        auto got = platform::read_at(file.native_handle(), buffer.subspan(progress.filled),
                                     offset + progress.filled);
        if (!got) {
            progress.error = got.error();
            break;
        }
        if (*got == 0)
            break;
        progress.filled += *got;
    }
    return progress;
}

}  // namespace quarnel_dat::detail
