// The command's system layer on Windows: console checks, binary standard
// streams, the output directory through wide paths, MoveFileExW for placing
// files, and a console control handler that removes unplaced temporary files
// when the run is interrupted.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "os.hpp"
#include "os_slots.hpp"

namespace quarnel_cli::os {

namespace {

std::error_code last_error() {
    return {static_cast<int>(::GetLastError()), std::system_category()};
}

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

std::wstring to_wide(std::string_view text) {
    if (text.empty())
        return {};
    const int length = static_cast<int>(text.size());
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    if (size <= 0)
        return {};
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, out.data(), size);
    return out;
}

// ---- temporary files the interruption cleanup removes ---------------------------------------
//
// A fixed table that the console control handler (which runs on a thread
// of its own) reads: each slot names one temporary file by its full path.
// Its state (os_slots.hpp) tells the handler what it may do with it.
//
// The writer opens its file sharing deletion, so the handler's DeleteFileW
// succeeds while it is open: the file goes when the process ends and its
// handle is closed. The owner removes or renames the file before it gives
// the slot back, so a file is never left without a slot that names it.

using namespace slots;  // the states, reserve, release, random_suffix

constexpr std::size_t kSlots = 256;
constexpr std::size_t kPathSize = 1024;

struct Slot {
    std::atomic<int> state{kFree};
    wchar_t path[kPathSize] = {};
};

Slot g_slots[kSlots];
std::atomic<int> g_dying{0};
static_assert(std::atomic<int>::is_always_lock_free);

BOOL WINAPI remove_temporaries(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            break;
        default:
            return FALSE;
    }
    g_dying.store(1);
    for (Slot& slot : g_slots) {
        int state = slot.state.load();
        while (state == kCreating) {
            // Another thread is between CreateFileW and marking the file live.
            ::Sleep(0);
            state = slot.state.load();
        }
        if (state == kLive && slot.state.compare_exchange_strong(state, kReaping))
            ::DeleteFileW(slot.path);
    }
    // The next handler, the system's, ends the process as the event would have.
    return FALSE;
}

HANDLE as_handle(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

// What an OutputDirectory's handle stands for: the directory's full path,
// ending in a separator.
struct Directory {
    std::wstring path;
};

const Directory& directory_of(std::intptr_t handle) {
    return *reinterpret_cast<const Directory*>(handle);
}

}  // namespace

// ---- streams, errors, processors ------------------------------------------------------------

bool is_terminal(std::FILE* stream) {
    // A console, not merely a character device (NUL is one too).
    const intptr_t handle = ::_get_osfhandle(::_fileno(stream));
    DWORD mode = 0;
    return handle != -1 && ::GetConsoleMode(reinterpret_cast<HANDLE>(handle), &mode) != 0;
}

void set_binary_mode(std::FILE* stream) {
    std::fflush(stream);
    ::_setmode(::_fileno(stream), _O_BINARY);
}

std::string error_text(const std::error_code& error) {
    if (error.category() != std::system_category())
        return error.message();
    wchar_t buffer[512];
    DWORD length = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                    nullptr, static_cast<DWORD>(error.value()), 0, buffer,
                                    static_cast<DWORD>(std::size(buffer)), nullptr);
    if (length == 0)
        return "Unknown error " + std::to_string(error.value());
    // System texts end in ".\r\n"; an error line carries neither.
    while (length > 0 && (buffer[length - 1] == L'\n' || buffer[length - 1] == L'\r' ||
                          buffer[length - 1] == L' '))
        --length;
    if (length > 0 && buffer[length - 1] == L'.')
        --length;
    return to_utf8(std::wstring_view(buffer, length));
}

bool is_recurring_output_error(const std::error_code& error) {
    // ERROR_DISK_QUOTA_EXCEEDED, which MinGW-w64's headers lack.
    constexpr int kDiskQuotaExceeded = 1295;
    if (error.category() == std::system_category()) {
        switch (error.value()) {
            case ERROR_ACCESS_DENIED:
            case ERROR_WRITE_PROTECT:
            case ERROR_DISK_FULL:
            case ERROR_HANDLE_DISK_FULL:
            case kDiskQuotaExceeded:
                return true;
            default:
                return false;
        }
    }
    if (error.category() != std::generic_category())
        return false;
    switch (error.value()) {
        case EACCES:
        case EPERM:
        case EROFS:
        case ENOSPC:
            return true;
        default:
            return false;
    }
}

std::vector<std::string> arguments(int argc, char** argv) {
    // argv holds the command line in the ANSI code page, which cannot name
    // every file; the wide command line can.
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr)
        return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const std::u8string text = std::filesystem::path(wide[i]).u8string();
        out.emplace_back(text.begin(), text.end());
    }
    ::LocalFree(wide);
    return out;
}

std::filesystem::path path_from_text(std::string_view text) {
    return std::filesystem::path(
        std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string path_text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

unsigned processor_count() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0)
        return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
    const DWORD count = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return count > 0 ? static_cast<unsigned>(count) : 1U;
}

void release_free_memory() {
    // The C runtime's heap gives freed blocks back to the system itself.
}

// ---- the temporary file ---------------------------------------------------------------------

TempFile::TempFile(TempFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), slot_(std::exchange(other.slot_, -1)) {}

TempFile::~TempFile() {
    discard();
}

void TempFile::discard() noexcept {
    if (handle_ != -1)
        ::CloseHandle(as_handle(handle_));
    handle_ = -1;
    if (slot_ >= 0) {
        ::DeleteFileW(g_slots[slot_].path);
        release(g_slots, slot_);
        slot_ = -1;
    }
}

std::error_code TempFile::write(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 30));
        DWORD written = 0;
        if (!::WriteFile(as_handle(handle_), bytes.data(), chunk, &written, nullptr))
            return last_error();
        bytes = bytes.subspan(written);
    }
    return {};
}

// ---- the output directory -------------------------------------------------------------------

std::optional<OutputDirectory> OutputDirectory::make(const std::filesystem::path& path,
                                                     std::error_code& error) {
    std::filesystem::create_directories(path, error);
    if (error)
        return std::nullopt;
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        error = last_error();
        return std::nullopt;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        error = std::make_error_code(std::errc::not_a_directory);
        return std::nullopt;
    }
    // Made absolute once, so that a change of working directory does not move it.
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error)
        return std::nullopt;
    auto directory = std::make_unique<Directory>();
    directory->path = absolute.make_preferred().native();
    if (directory->path.empty() || directory->path.back() != L'\\')
        directory->path += L'\\';
    return OutputDirectory(reinterpret_cast<std::intptr_t>(directory.release()), 0);
}

OutputDirectory::OutputDirectory(OutputDirectory&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), flags_(other.flags_) {}

OutputDirectory::~OutputDirectory() {
    if (handle_ != -1)
        delete reinterpret_cast<Directory*>(handle_);
}

bool OutputDirectory::contains(std::string_view name) const {
    const std::wstring path = directory_of(handle_).path + to_wide(name);
    // Attributes of the name itself: a symbolic link counts, dangling or not.
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::optional<TempFile> OutputDirectory::create_temporary(std::string_view name,
                                                          std::error_code& error) const {
    const std::wstring& directory = directory_of(handle_).path;
    const std::wstring wide_name = to_wide(name);
    // directory + "." + name + "." + 8 random characters + the terminator
    if (directory.size() + wide_name.size() + 11 > kPathSize) {
        error = std::make_error_code(std::errc::filename_too_long);
        return std::nullopt;
    }
    const int index = reserve(g_slots);
    if (index < 0) {
        error = std::make_error_code(std::errc::too_many_files_open);
        return std::nullopt;
    }
    Slot& slot = g_slots[index];
    wchar_t* at = std::copy(directory.begin(), directory.end(), slot.path);
    *at++ = L'.';
    at = std::copy(wide_name.begin(), wide_name.end(), at);
    *at++ = L'.';
    wchar_t* suffix = at;
    suffix[8] = L'\0';

    for (int attempt = 0; attempt < 100; ++attempt) {
        random_suffix(suffix);
        slot.state.store(kCreating);
        if (g_dying.load() != 0) {
            // Interrupted already: the process ends as soon as the handler returns.
            slot.state.store(kFree);
            error = std::make_error_code(std::errc::interrupted);
            return std::nullopt;
        }
        // Deletion is shared, so that the interruption handler can delete
        // the file while this handle is open.
        const HANDLE file =
            ::CreateFileW(slot.path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                          CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            slot.state.store(kLive);
            return TempFile(reinterpret_cast<std::intptr_t>(file), index);
        }
        error = last_error();
        slot.state.store(kReserved);
        if (error.value() != ERROR_FILE_EXISTS && error.value() != ERROR_ALREADY_EXISTS)
            break;
    }
    slot.state.store(kFree);
    return std::nullopt;
}

Placement OutputDirectory::place(TempFile&& file, std::string_view name, bool replace,
                                 std::error_code& error) const {
    const HANDLE handle = as_handle(std::exchange(file.handle_, -1));
    if (!::CloseHandle(handle)) {
        error = last_error();
        file.discard();
        return Placement::Failed;
    }
    const std::wstring target = directory_of(handle_).path + to_wide(name);
    Placement placement = Placement::Failed;
    // Without MOVEFILE_REPLACE_EXISTING the move refuses an existing name,
    // a file or a directory, in one step.
    if (::MoveFileExW(g_slots[file.slot_].path, target.c_str(),
                      replace ? MOVEFILE_REPLACE_EXISTING : 0)) {
        placement = Placement::Placed;
    } else {
        const DWORD code = ::GetLastError();
        if (!replace && (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS))
            placement = Placement::Exists;
        else
            error = {static_cast<int>(code), std::system_category()};
    }
    if (placement == Placement::Placed)
        release(g_slots, std::exchange(file.slot_, -1));  // renamed away: nothing left to remove
    else
        file.discard();
    return placement;
}

// ---- interruptions --------------------------------------------------------------------------

InterruptCleanup::InterruptCleanup() {
    g_dying.store(0);
    // A process started with Ctrl-C ignored (a new process group) receives no
    // CTRL_C_EVENT, so what was ignored stays ignored.
    ::SetConsoleCtrlHandler(remove_temporaries, TRUE);
}

InterruptCleanup::~InterruptCleanup() {
    ::SetConsoleCtrlHandler(remove_temporaries, FALSE);
}

}  // namespace quarnel_cli::os
