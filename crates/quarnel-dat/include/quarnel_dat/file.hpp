#pragma once

// The read-only file handle that an archive is read through, and the
// positioned exact read on it.

#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>

#include "quarnel_dat/error.hpp"
#include "quarnel_dat/result.hpp"

namespace quarnel_dat {

/// An open file, read-only; closes itself. Movable, not copyable.
class File {
  public:
    /// The system's handle, as an integer wide enough for any system's kind
    /// (a descriptor on POSIX systems, a HANDLE on Windows).
    using NativeHandle = std::intptr_t;
    static constexpr NativeHandle kNoHandle = -1;

    File() noexcept = default;
    explicit File(NativeHandle handle) noexcept : handle_(handle) {}
    File(File&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}
    File& operator=(File&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = std::exchange(other.handle_, kNoHandle);
        }
        return *this;
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() { close(); }

    static Result<File, IoError> open_read_only(const std::filesystem::path& path);

    NativeHandle native_handle() const noexcept { return handle_; }
    bool is_open() const noexcept { return handle_ != kNoHandle; }
    /// The file's length in bytes, as it is now: the size the system records
    /// for a regular file; for anything else (a block device, say) the offset
    /// of its end, as far as it can tell one, else that recorded size (0 for
    /// most character devices and pipes). The file position is left where it
    /// was.
    Result<std::uint64_t, IoError> length() const;

  private:
    void close() noexcept;

    NativeHandle handle_ = kNoHandle;
};

namespace utils {

/// Fills all of `buffer` with the bytes at `offset`, without using or moving
/// the file position. Retries interrupted and partial reads; an end of file
/// before the buffer is full fails with "failed to fill whole buffer".
Result<void, IoError> read_exact_at_compat(const File& file, std::span<std::uint8_t> buffer,
                                           std::uint64_t offset);

}  // namespace utils
}  // namespace quarnel_dat
