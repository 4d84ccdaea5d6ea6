#pragma once

// The library's one door to the operating system: opening a file for reading,
// positioned reads, its length, error texts, and advice on memory. Everything
// above it is portable; one source file per system implements it (posix.cpp,
// windows.cpp), and CMake compiles the one that fits.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "quarnel_dat/error.hpp"
#include "quarnel_dat/file.hpp"
#include "quarnel_dat/result.hpp"

namespace quarnel_dat::platform {

using NativeHandle = File::NativeHandle;

/// Opens `path` for reading only (not inherited by child processes).
Result<NativeHandle, IoError> open_read_only(const std::filesystem::path& path);

/// Releases the handle; nothing was written, so there is nothing to report.
void close(NativeHandle handle) noexcept;

/// Moves the file position to `offset` from the start; fails on a file that
/// cannot seek (a pipe).
Result<void, IoError> seek(NativeHandle handle, std::uint64_t offset);

/// One positioned read of up to `buffer.size()` bytes at `offset`, without
/// using or moving the file position: the bytes read (0 only at the end of
/// the file, or for an empty buffer), or the system's error. A call
/// interrupted by a signal before it read anything is retried here.
Result<std::size_t, IoError> read_at(NativeHandle handle, std::span<std::uint8_t> buffer,
                                     std::uint64_t offset);

/// One positioned read into several buffers in turn, as if they were one:
/// the bytes read in all (fewer only at the end of the file or when the
/// system stops early), or the system's error. Systems without such a call
/// read the buffers one by one and stop at the first short read.
Result<std::size_t, IoError> read_scattered_at(NativeHandle handle,
                                               std::span<const std::span<std::uint8_t>> buffers,
                                               std::uint64_t offset);

/// The most buffers `read_scattered_at` takes in one call.
std::size_t max_scattered_buffers() noexcept;

/// The file's length as it is now (see File::length).
Result<std::uint64_t, IoError> file_length(NativeHandle handle);

/// The system's text for an error number of this system.
std::string error_text(int code);

/// The error the last failed system call of this thread reported.
int last_error() noexcept;

/// A read-only view of a whole file mapped into memory.
struct MappedView {
    const std::uint8_t* bytes = nullptr;
    std::size_t size = 0;
    /// Bytes from the start that `copy_from_view` serves: every page but the
    /// last. Bytes of a page a file no longer reaches read as zeros through a
    /// mapping, not as an end of file; keeping the last page out, and looking
    /// at it after each copy, tells a file that shrank from one that did not.
    std::size_t copyable = 0;
};

/// Maps the first `length` bytes of a regular file read-only, or gives
/// nothing where that cannot be done or is not worth it (not a regular file,
/// a file of one page, no address space, a system without the means): the
/// caller then reads with `read_at`.
std::optional<MappedView> map_read_only(NativeHandle handle, std::uint64_t length) noexcept;

/// Releases a view.
void unmap(const MappedView& view) noexcept;

/// Runs `work(context)`, which reads the view (within `view.copyable`),
/// under a guard: false when a byte it read could not be delivered, or the
/// file is shorter than when it was mapped (it shrank under the view, or the
/// device failed), or when `work` returns false. Whatever `work` read then
/// counts for nothing: the caller reads those bytes again with `read_at`,
/// which says what went wrong. Never a signal. `work` must hold nothing that
/// needs cleaning up (it is left by a jump), and make what it writes for the
/// caller visible before returning (std::atomic_signal_fence).
bool read_view(const MappedView& view, bool (*work)(void*), void* context) noexcept;

/// Offers the memory to the system to be backed by huge pages; only advice.
void advise_huge_pages(void* memory, std::size_t size) noexcept;

}  // namespace quarnel_dat::platform
