#include "quarnel_dat/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quarnel_dat {

Result<File, IoError> File::open_read_only(const std::filesystem::path& path) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return IoError::last_os_error();
    return File(fd);
}

Result<std::uint64_t, IoError> File::length() const {
    struct stat info {};
    if (::fstat(fd_, &info) != 0)
        return IoError::last_os_error();
    if (S_ISREG(info.st_mode))
        return static_cast<std::uint64_t>(info.st_size);
    // A block device records no size; its end is where seeking to the end
    // lands. Whatever cannot seek (a pipe) or has no end to seek to (most
    // character devices land at 0) keeps the recorded size.
    const off_t position = ::lseek(fd_, 0, SEEK_CUR);
    if (position < 0)
        return static_cast<std::uint64_t>(info.st_size);
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    ::lseek(fd_, position, SEEK_SET);
    if (end <= 0)
        return static_cast<std::uint64_t>(info.st_size);
    return static_cast<std::uint64_t>(end);
}

void File::close() noexcept {
    if (fd_ >= 0) {
        // The descriptor is released even when close reports an error, and
        // nothing was written, so there is nothing to retry or report.
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace quarnel_dat
