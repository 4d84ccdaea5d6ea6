// The command's system layer on POSIX systems (Linux: renameat2 for
// renames that refuse an existing name).

#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include "os.hpp"
#include "os_slots.hpp"

namespace quarnel_cli::os {

namespace {

std::error_code last_error() {
    return {errno, std::generic_category()};
}

// ---- temporary files the interruption cleanup removes ---------------------------------------
//
// A fixed table, so that a signal handler can read it: each slot names one
// temporary file by its directory's descriptor and its name, and its state
// (os_slots.hpp) tells the handler what it may do with it; a thread creating
// its file has the signals blocked.

using namespace slots;  // the states, reserve, release, random_suffix

constexpr std::size_t kSlots = 256;
constexpr std::size_t kNameSize = 128;

struct Slot {
    std::atomic<int> state{kFree};
    int directory = -1;
    char name[kNameSize] = {};
};

Slot g_slots[kSlots];
std::atomic<int> g_dying{0};
static_assert(std::atomic<int>::is_always_lock_free);

constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ};
struct sigaction g_saved[std::size(kInterruptSignals)];
bool g_installed[std::size(kInterruptSignals)] = {};

extern "C" void remove_temporaries_and_die(int signal_number) {
    const int saved_errno = errno;
    g_dying.store(1);
    for (Slot& slot : g_slots) {
        int state = slot.state.load();
        while (state == kCreating) {
            // Another thread is between open() and marking the file live;
            // it is not blocked by this handler.
            state = slot.state.load();
        }
        if (state == kLive && slot.state.compare_exchange_strong(state, kReaping))
            ::unlinkat(slot.directory, slot.name, 0);
    }
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
    errno = saved_errno;
    // Delivered, with the default action, when this handler returns.
    ::raise(signal_number);
}

// Blocks the interruption signals in this thread for its lifetime, so that
// the handler never runs on a thread that is creating a file.
class BlockInterrupts {
  public:
    BlockInterrupts() {
        sigset_t set;
        sigemptyset(&set);
        for (const int signal_number : kInterruptSignals)
            sigaddset(&set, signal_number);
        ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
    }
    ~BlockInterrupts() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    BlockInterrupts(const BlockInterrupts&) = delete;
    BlockInterrupts& operator=(const BlockInterrupts&) = delete;

  private:
    sigset_t previous_;
};

int as_fd(std::intptr_t handle) {
    return static_cast<int>(handle);
}

}  // namespace

// ---- streams, errors, processors ------------------------------------------------------------

bool is_terminal(std::FILE* stream) {
    return ::isatty(::fileno(stream)) == 1;
}

void set_binary_mode(std::FILE*) {}

std::string error_text(const std::error_code& error) {
    return error.message();
}

bool is_recurring_output_error(const std::error_code& error) {
    if (error.category() != std::generic_category())
        return false;
    switch (error.value()) {
        case EACCES:
        case EPERM:
        case EROFS:
        case ENOSPC:
        case EDQUOT:
            return true;
        default:
            return false;
    }
}

std::vector<std::string> arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

std::filesystem::path path_from_text(std::string_view text) {
    return std::filesystem::path(text);
}

std::string path_text(const std::filesystem::path& path) {
    return path.string();
}

unsigned processor_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0)
            return static_cast<unsigned>(count);
    }
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1U;
}

void release_free_memory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

// ---- the temporary file ---------------------------------------------------------------------

TempFile::TempFile(TempFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), slot_(std::exchange(other.slot_, -1)) {}

TempFile::~TempFile() {
    discard();
}

void TempFile::discard() noexcept {
    if (handle_ >= 0)
        ::close(as_fd(handle_));
    handle_ = -1;
    if (slot_ >= 0) {
        const Slot& slot = g_slots[slot_];
        ::unlinkat(slot.directory, slot.name, 0);
        release(g_slots, slot_);
        slot_ = -1;
    }
}

std::error_code TempFile::write(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(as_fd(handle_), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return last_error();
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

// ---- the output directory -------------------------------------------------------------------
//
// Where the file system allows it (O_TMPFILE), a file is written with no
// name at all and linked under its final name once whole: nothing is ever
// left behind, whatever ends the process, and no rename is needed. Else it
// is written under a hidden temporary name, registered for the interruption
// cleanup, and renamed into place.

namespace {

// Gives a table slot a fresh temporary name made from `name` and makes a
// file of that name with `create(slot_name)` (0, or -1 with errno set),
// while the slot is marked as being created. Returns the slot, or -1.
template <class Create>
int make_temporary_name(int directory, std::string_view name, std::error_code& error,
                        Create&& create) {
    // "." + name + "." + 8 random characters + the terminator
    if (name.size() + 11 > kNameSize) {
        error = std::make_error_code(std::errc::filename_too_long);
        return -1;
    }
    const int index = reserve(g_slots);
    if (index < 0) {
        error = std::make_error_code(std::errc::too_many_files_open);
        return -1;
    }
    Slot& slot = g_slots[index];
    slot.directory = directory;
    slot.name[0] = '.';
    std::memcpy(slot.name + 1, name.data(), name.size());
    slot.name[name.size() + 1] = '.';
    char* suffix = slot.name + name.size() + 2;
    suffix[8] = '\0';

    for (int attempt = 0; attempt < 100; ++attempt) {
        random_suffix(suffix);
        const BlockInterrupts blocked;
        slot.state.store(kCreating);
        if (g_dying.load() != 0) {
            // Interrupted already: the process ends as soon as the handler returns.
            slot.state.store(kFree);
            error = std::make_error_code(std::errc::interrupted);
            return -1;
        }
        if (create(static_cast<const char*>(slot.name)) == 0) {
            slot.state.store(kLive);
            return index;
        }
        error = last_error();
        slot.state.store(kReserved);
        if (error != std::errc::file_exists)
            break;
    }
    slot.state.store(kFree);
    return -1;
}

// Whether links to unnamed files go through /proc (the direct way needs a
// privilege on older systems).
std::atomic<bool> g_link_through_proc{false};

// Gives the unnamed file `fd` the name `name`; fails with EEXIST when the
// name is taken.
int link_unnamed(int fd, int directory, const char* name) {
    if (!g_link_through_proc.load(std::memory_order_relaxed)) {
        if (::linkat(fd, "", directory, name, AT_EMPTY_PATH) == 0)
            return 0;
        if (errno != ENOENT && errno != EPERM)
            return -1;
        g_link_through_proc.store(true, std::memory_order_relaxed);
    }
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return ::linkat(AT_FDCWD, path, directory, name, AT_SYMLINK_FOLLOW);
}

constexpr std::uint32_t kUnnamedFiles = 1;

}  // namespace

std::optional<OutputDirectory> OutputDirectory::make(const std::filesystem::path& path,
                                                     std::error_code& error) {
    std::filesystem::create_directories(path, error);
    if (error)
        return std::nullopt;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = last_error();
        return std::nullopt;
    }
    std::uint32_t flags = 0;
    const int probe = ::openat(fd, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0666);
    if (probe >= 0) {
        ::close(probe);
        if (::geteuid() == 0 || ::access("/proc/self/fd", F_OK) == 0)
            flags |= kUnnamedFiles;
    }
    return OutputDirectory(fd, flags);
}

OutputDirectory::OutputDirectory(OutputDirectory&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), flags_(other.flags_) {}

OutputDirectory::~OutputDirectory() {
    if (handle_ >= 0)
        ::close(as_fd(handle_));
}

bool OutputDirectory::contains(std::string_view name) const {
    const std::string text(name);
    struct stat status {};
    return ::fstatat(as_fd(handle_), text.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

std::optional<TempFile> OutputDirectory::create_temporary(std::string_view name,
                                                          std::error_code& error) const {
    const int directory = as_fd(handle_);
    if ((flags_ & kUnnamedFiles) != 0) {
        const int fd = ::openat(directory, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0666);
        if (fd < 0) {
            error = last_error();
            return std::nullopt;
        }
        return TempFile(fd, -1);
    }
    int fd = -1;
    const int slot = make_temporary_name(directory, name, error, [&](const char* temporary) {
        fd = ::openat(directory, temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        return fd >= 0 ? 0 : -1;
    });
    if (slot < 0)
        return std::nullopt;
    return TempFile(fd, slot);
}

Placement OutputDirectory::place(TempFile&& file, std::string_view name, bool replace,
                                 std::error_code& error) const {
    const std::string target(name);
    const int directory = as_fd(handle_);
    const int fd = as_fd(std::exchange(file.handle_, -1));

    if (file.slot_ < 0) {
        // An unnamed file: linked under its name, which refuses an existing one.
        if (link_unnamed(fd, directory, target.c_str()) == 0) {
            if (::close(fd) == 0)
                return Placement::Placed;
            error = last_error();
            ::unlinkat(directory, target.c_str(), 0);
            return Placement::Failed;
        }
        if (errno != EEXIST || !replace) {
            const bool exists = errno == EEXIST;
            if (!exists)
                error = last_error();
            ::close(fd);
            return exists ? Placement::Exists : Placement::Failed;
        }
        // Replacing: a temporary name first, then a rename over the old file.
        file.slot_ = make_temporary_name(directory, name, error, [&](const char* temporary) {
            return link_unnamed(fd, directory, temporary);
        });
        ::close(fd);
        if (file.slot_ < 0)
            return Placement::Failed;
    } else if (::close(fd) != 0) {
        error = last_error();
        file.discard();
        return Placement::Failed;
    }

    const Slot& slot = g_slots[file.slot_];
    Placement placement = Placement::Failed;
    bool linked = false;
    if (replace) {
        if (::renameat(directory, slot.name, directory, target.c_str()) == 0)
            placement = Placement::Placed;
        else
            error = last_error();
    } else if (::renameat2(directory, slot.name, directory, target.c_str(), RENAME_NOREPLACE) ==
               0) {
        placement = Placement::Placed;
    } else if (errno == EEXIST) {
        placement = Placement::Exists;
    } else if (errno != EINVAL && errno != ENOSYS) {
        error = last_error();
    } else if (::linkat(directory, slot.name, directory, target.c_str(), 0) == 0) {
        // A file system without no-replace renames: a hard link refuses an
        // existing name just the same.
        placement = Placement::Placed;
        linked = true;
    } else if (errno == EEXIST) {
        placement = Placement::Exists;
    } else {
        error = last_error();
    }
    if (placement == Placement::Placed && !linked)
        release(g_slots, std::exchange(file.slot_, -1));  // renamed away: nothing left to remove
    else
        file.discard();
    return placement;
}

// ---- interruptions --------------------------------------------------------------------------

InterruptCleanup::InterruptCleanup() {
    g_dying.store(0);
    struct sigaction action {};
    action.sa_handler = remove_temporaries_and_die;
    sigfillset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kInterruptSignals); ++i) {
        g_installed[i] = false;
        if (::sigaction(kInterruptSignals[i], nullptr, &g_saved[i]) != 0)
            continue;
        // Whoever started the command chose to ignore it (nohup, a shell's
        // background job): it stays ignored.
        if (g_saved[i].sa_handler == SIG_IGN)
            continue;
        g_installed[i] = ::sigaction(kInterruptSignals[i], &action, nullptr) == 0;
    }
}

InterruptCleanup::~InterruptCleanup() {
    for (std::size_t i = 0; i < std::size(kInterruptSignals); ++i) {
        if (g_installed[i])
            ::sigaction(kInterruptSignals[i], &g_saved[i], nullptr);
        g_installed[i] = false;
    }
}

}  // namespace quarnel_cli::os
