#pragma once

// The read-only file handle that an archive is read through.

#include <cstdint>
#include <filesystem>
#include <utility>

#include "quarnel_dat/error.hpp"
#include "quarnel_dat/result.hpp"

namespace quarnel_dat {

/// An open file, read-only; closes itself. Movable, not copyable.
class File {
  public:
    File() noexcept = default;
    explicit File(int fd) noexcept : fd_(fd) {}
    File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    File& operator=(File&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() { close(); }

    static Result<File, IoError> open_read_only(const std::filesystem::path& path);

    int fd() const noexcept { return fd_; }
    bool is_open() const noexcept { return fd_ >= 0; }
    /// The file's length in bytes, as it is now: the size the system records
    /// for a regular file; for anything else (a block device, say) the offset
    /// of its end, as far as it can tell one, else that recorded size (0 for
    /// most character devices and pipes). The file position is left where it
    /// was.
    Result<std::uint64_t, IoError> length() const;

  private:
    void close() noexcept;

    int fd_ = -1;
};

}  // namespace quarnel_dat
