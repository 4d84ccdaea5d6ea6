// The platform layer on POSIX systems (Linux first: pread64, preadv64).

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>

#include "detail/format.hpp"
#include "platform/platform.hpp"

namespace quarnel_dat::platform {

namespace {

int descriptor(NativeHandle handle) noexcept {
    return static_cast<int>(handle);
}

// Offsets the system takes: at most the largest off64_t.
constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off64_t>::max());

}  // namespace

Result<NativeHandle, IoError> open_read_only(const std::filesystem::path& path) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return IoError::last_os_error();
    return static_cast<NativeHandle>(fd);
}

void close(NativeHandle handle) noexcept {
    // The descriptor is released even when close reports an error.
    ::close(descriptor(handle));
}

Result<void, IoError> seek(NativeHandle handle, std::uint64_t offset) {
    if (offset > kMaxOffset)
        return IoError::from_os(EINVAL);
    if (::lseek64(descriptor(handle), static_cast<off64_t>(offset), SEEK_SET) < 0)
        return IoError::last_os_error();
    return {};
}

Result<std::size_t, IoError> read_at(NativeHandle handle, std::span<std::uint8_t> buffer,
                                     std::uint64_t offset) {
    if (buffer.empty())
        return std::size_t{0};
    if (offset > kMaxOffset)
        return IoError::from_os(EINVAL);
    while (true) {
        const ssize_t got = ::pread64(descriptor(handle), buffer.data(), buffer.size(),
                                      static_cast<off64_t>(offset));
        if (got >= 0)
            return static_cast<std::size_t>(got);
        if (errno != EINTR)
            return IoError::last_os_error();
    }
}

Result<std::size_t, IoError> read_scattered_at(NativeHandle handle,
                                               std::span<const std::span<std::uint8_t>> buffers,
                                               std::uint64_t offset) {
    if (offset > kMaxOffset)
        return IoError::from_os(EINVAL);
    std::array<iovec, IOV_MAX> vectors;
    const std::size_t count = std::min(buffers.size(), vectors.size());
    for (std::size_t i = 0; i < count; ++i)
        vectors[i] = iovec{buffers[i].data(), buffers[i].size()};
    while (true) {
        const ssize_t got = ::preadv64(descriptor(handle), vectors.data(), static_cast<int>(count),
                                       static_cast<off64_t>(offset));
        if (got >= 0)
            return static_cast<std::size_t>(got);
        if (errno != EINTR)
            return IoError::last_os_error();
    }
}

std::size_t max_scattered_buffers() noexcept {
    return IOV_MAX;
}

Result<std::uint64_t, IoError> file_length(NativeHandle handle) {
    const int fd = descriptor(handle);
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return IoError::last_os_error();
    if (S_ISREG(info.st_mode))
        return static_cast<std::uint64_t>(info.st_size);
    // A block device records no size; its end is where seeking to the end
    // lands. Whatever cannot seek (a pipe) or has no end to seek to (most
    // character devices land at 0) keeps the recorded size.
    const off_t position = ::lseek(fd, 0, SEEK_CUR);
    if (position < 0)
        return static_cast<std::uint64_t>(info.st_size);
    const off_t end = ::lseek(fd, 0, SEEK_END);
    ::lseek(fd, position, SEEK_SET);
    if (end <= 0)
        return static_cast<std::uint64_t>(info.st_size);
    return static_cast<std::uint64_t>(end);
}

std::string error_text(int code) {
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not live in `buffer`.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return text != nullptr ? std::string(text) : detail::format("Unknown error %d", code);
}

int last_error() noexcept {
    return errno;
}

void advise_huge_pages([[maybe_unused]] void* memory, [[maybe_unused]] std::size_t size) noexcept {
#ifdef MADV_HUGEPAGE
    // Only advice: without huge pages the memory is as good, only slower to fill.
    ::madvise(memory, size, MADV_HUGEPAGE);
#endif
}

}  // namespace quarnel_dat::platform
