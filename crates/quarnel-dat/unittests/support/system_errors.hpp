#pragma once

// The system errors the suites provoke or name, by what they mean, with the
// text the system gives each. On POSIX systems the texts are glibc's,
// written out. On Windows they come from FormatMessageW here, apart from the
// library's own rendering: they differ between Windows releases, languages
// and wine, so the suites compare the library with the system instead of
// with fixed words.

#include <string>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <cerrno>
#endif

namespace quarnel_test::system_errors {

#ifdef _WIN32

inline constexpr int kNotFound = ERROR_FILE_NOT_FOUND;
inline constexpr int kAccessDenied = ERROR_ACCESS_DENIED;
inline constexpr int kIo = ERROR_IO_DEVICE;
/// What reading a directory as an archive ends in: here the open refuses it.
inline constexpr int kDirectory = ERROR_ACCESS_DENIED;

/// FormatMessageW's text in UTF-8, without the line break and the final
/// full stop that end it.
inline std::string text(int code) {
    wchar_t buffer[512];
    DWORD length = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                    nullptr, static_cast<DWORD>(code), 0, buffer, 512, nullptr);
    while (length > 0 && (buffer[length - 1] == L'\r' || buffer[length - 1] == L'\n' ||
                          buffer[length - 1] == L' '))
        --length;
    if (length > 0 && buffer[length - 1] == L'.')
        --length;
    const int wide = static_cast<int>(length);
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, buffer, wide, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, buffer, wide, out.data(), size, nullptr, nullptr);
    return out;
}

#else

inline constexpr int kNotFound = ENOENT;
inline constexpr int kAccessDenied = EACCES;
inline constexpr int kIo = EIO;
/// What reading a directory as an archive ends in: the open succeeds, the read fails.
inline constexpr int kDirectory = EISDIR;

inline std::string text(int code) {
    switch (code) {
        case ENOENT:
            return "No such file or directory";
        case EACCES:
            return "Permission denied";
        case EIO:
            return "Input/output error";
        case EISDIR:
            return "Is a directory";
        default:
            return "(no text written out for " + std::to_string(code) + ")";
    }
}

#endif

}  // namespace quarnel_test::system_errors
