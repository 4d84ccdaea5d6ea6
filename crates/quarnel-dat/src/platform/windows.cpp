// The platform layer on Windows: CreateFileW, ReadFile at an offset,
// GetFileSizeEx. Error numbers are GetLastError() values, and their texts
// come from FormatMessageW.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <string_view>

#include "detail/format.hpp"
#include "platform/platform.hpp"

namespace quarnel_dat::platform {

namespace {

HANDLE native(NativeHandle handle) noexcept {
    return reinterpret_cast<HANDLE>(handle);
}

// Offsets the system takes: a LARGE_INTEGER, signed.
constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max());
// The most one ReadFile is asked for; larger buffers take several reads.
constexpr std::size_t kMaxRead = std::size_t{1} << 30;

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string to_utf8(std::wstring_view text) {
    if (text.empty())
        return {};
    const int length = static_cast<int>(text.size());
    const int size =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, out.data(), size, nullptr, nullptr);
    return out;
}

bool is_well_formed_utf16(std::wstring_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto unit = static_cast<unsigned>(text[i]);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 == text.size())
                return false;
            const auto next = static_cast<unsigned>(text[i + 1]);
            if (next < 0xDC00 || next > 0xDFFF)
                return false;
            ++i;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

OVERLAPPED at_offset(std::uint64_t offset) noexcept {
    OVERLAPPED overlapped{};
    overlapped.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFU);
    overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return overlapped;
}

}  // namespace

Result<NativeHandle, IoError> open_read_only(const std::filesystem::path& path) {
    // Other programs may go on reading, writing, renaming or deleting the
    // file while it is open, as they may on POSIX systems. The handle is
    // not inherited by child processes (no SECURITY_ATTRIBUTES).
    const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return IoError::last_os_error();
    return reinterpret_cast<NativeHandle>(handle);
}

void close(NativeHandle handle) noexcept {
    ::CloseHandle(native(handle));
}

Result<void, IoError> seek(NativeHandle handle, std::uint64_t offset) {
    if (offset > kMaxOffset)
        return IoError::from_os(ERROR_INVALID_PARAMETER);
    // SetFilePointerEx does not refuse a pipe; the error a pipe earns is said here.
    if (::GetFileType(native(handle)) == FILE_TYPE_PIPE)
        return IoError::from_os(ERROR_SEEK_ON_DEVICE);
    LARGE_INTEGER distance;
    distance.QuadPart = static_cast<LONGLONG>(offset);
    if (!::SetFilePointerEx(native(handle), distance, nullptr, FILE_BEGIN))
        return IoError::last_os_error();
    return {};
}

Result<std::size_t, IoError> read_at(NativeHandle handle, std::span<std::uint8_t> buffer,
                                     std::uint64_t offset) {
    if (buffer.empty())
        return std::size_t{0};
    if (offset > kMaxOffset)
        return IoError::from_os(ERROR_INVALID_PARAMETER);
    // A read at an offset also moves the file pointer on a handle opened for
    // synchronous reads; nothing in the library uses the pointer.
    OVERLAPPED overlapped = at_offset(offset);
    const auto wanted = static_cast<DWORD>(std::min(buffer.size(), kMaxRead));
    DWORD got = 0;
    if (!::ReadFile(native(handle), buffer.data(), wanted, &got, &overlapped)) {
        const DWORD error = ::GetLastError();
        // The end of the file (or of a pipe) is a read of nothing, as on POSIX systems.
        if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE)
            return std::size_t{0};
        return IoError::from_os(static_cast<int>(error));
    }
    return static_cast<std::size_t>(got);
}

Result<std::size_t, IoError> read_scattered_at(NativeHandle handle,
                                               std::span<const std::span<std::uint8_t>> buffers,
                                               std::uint64_t offset) {
    // ReadFileScatter wants unbuffered, page-aligned I/O; the buffers are
    // read one after another instead.
    std::size_t total = 0;
    const std::size_t count = std::min(buffers.size(), max_scattered_buffers());
    for (std::size_t i = 0; i < count; ++i) {
        const std::span<std::uint8_t> buffer = buffers[i];
        if (offset > std::numeric_limits<std::uint64_t>::max() - total)
            return IoError::from_os(ERROR_INVALID_PARAMETER);
        auto got = read_at(handle, buffer, offset + total);
        if (!got) {
            // What was read before the error stands, as with a short read.
            if (total > 0)
                return total;
            return std::move(got).error();
        }
        total += *got;
        if (*got < buffer.size())
            break;
    }
    return total;
}

std::size_t max_scattered_buffers() noexcept {
    return 1024;
}

Result<std::uint64_t, IoError> file_length(NativeHandle handle) {
    const HANDLE file = native(handle);
    // Pipes and character devices record no length.
    if (::GetFileType(file) != FILE_TYPE_DISK)
        return std::uint64_t{0};
    LARGE_INTEGER size;
    if (::GetFileSizeEx(file, &size))
        return static_cast<std::uint64_t>(size.QuadPart);
    // A disk or volume opened as a device: its length is the device's.
    const DWORD error = ::GetLastError();
    GET_LENGTH_INFORMATION info{};
    DWORD returned = 0;
    if (::DeviceIoControl(file, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &info, sizeof info,
                          &returned, nullptr))
        return static_cast<std::uint64_t>(info.Length.QuadPart);
    return IoError::from_os(static_cast<int>(error));
}

std::string error_text(int code) {
    wchar_t buffer[512];
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), 0, buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
    if (length == 0)
        return detail::format("Unknown error %d", code);
    std::wstring_view text(buffer, length);
    // System texts end in ".\r\n"; a message line carries neither.
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
        text.remove_suffix(1);
    if (!text.empty() && text.back() == L'.')
        text.remove_suffix(1);
    return to_utf8(text);
}

int last_error() noexcept {
    return static_cast<int>(::GetLastError());
}

int invalid_argument_error() noexcept {
    return ERROR_INVALID_PARAMETER;
}

std::optional<std::filesystem::path> environment_path(const char* name) {
    // Read as UTF-16, so that a path outside the ANSI code page arrives whole.
    std::wstring wide_name;
    for (const char* c = name; *c != '\0'; ++c)
        wide_name.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*c)));
    const DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (size == 0)
        return std::nullopt;
    std::wstring value(size, L'\0');
    const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
    if (length >= size)
        return std::nullopt;  // changed between the two calls
    value.resize(length);
    if (!is_well_formed_utf16(value))
        return std::nullopt;
    return std::filesystem::path(std::move(value));
}

std::string path_text(const std::filesystem::path& path) {
    return to_utf8(path.native());
}

// No mapped views here: a view needs a guard against a file that shrinks
// under it (an in-page error raised as an exception), which needs structured
// exception handling that MinGW's compiler does not offer. Every read goes
// through read_at.
std::optional<MappedView> map_read_only(NativeHandle, std::uint64_t) noexcept {
    return std::nullopt;
}

void unmap(const MappedView&) noexcept {}

bool read_view(const MappedView&, bool (*)(void*), void*) noexcept {
    return false;  // never given a view; the caller reads with read_at
}

void advise_huge_pages(void*, std::size_t) noexcept {
    // Large pages need a privilege that programs do not normally hold, and
    // only VirtualAlloc gives them: ordinary pages it is.
}

}  // namespace quarnel_dat::platform
