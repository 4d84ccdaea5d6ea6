#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "quarnel_dat/utils.hpp"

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
    return static_cast<std::uint64_t>(info.st_size);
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
