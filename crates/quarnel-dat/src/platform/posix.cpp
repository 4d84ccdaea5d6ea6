// The platform layer on POSIX systems (Linux first: pread64, preadv64).

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <limits>
#include <mutex>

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

// ---- Mapped views ------------------------------------------------------------------------
//
// Touching a page of a mapping past the end of its file (the file shrank
// since it was mapped), or one the device cannot deliver, raises SIGBUS. A
// copy from a view therefore runs under a guard: a handler, installed once,
// jumps back out of a guarded copy whose bytes raised the signal, and hands
// every other SIGBUS to whatever handled it before. The guarded copy holds
// nothing that needs cleaning up, so jumping out of it is sound.

namespace {

struct CopyGuard {
    const std::uint8_t* begin;
    const std::uint8_t* end;
    sigjmp_buf jump;
};

thread_local CopyGuard* active_guard = nullptr;
struct sigaction previous_bus_action {};

void on_bus_error(int signal, siginfo_t* info, void* context) {
    CopyGuard* const guard = active_guard;
    const auto* const address = static_cast<const std::uint8_t*>(info->si_addr);
    if (guard != nullptr && address >= guard->begin && address < guard->end)
        siglongjmp(guard->jump, 1);
    // Not ours. Returning retries the faulting access, which then meets the
    // handler that was there before, or the default action.
    if ((previous_bus_action.sa_flags & SA_SIGINFO) != 0 &&
        previous_bus_action.sa_sigaction != nullptr) {
        previous_bus_action.sa_sigaction(signal, info, context);
        return;
    }
    if (previous_bus_action.sa_handler != SIG_DFL && previous_bus_action.sa_handler != SIG_IGN) {
        previous_bus_action.sa_handler(signal);
        return;
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigemptyset(&fallback.sa_mask);
    ::sigaction(SIGBUS, &fallback, nullptr);
}

// Whether the guard's handler is in place; installed with the first view.
bool bus_guard_installed() noexcept {
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_sigaction = on_bus_error;
        // SA_NODEFER: the signal is not blocked when the handler jumps out,
        // so a later one is caught as well, without a system call per copy to
        // restore the signal mask.
        action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_RESTART;
        ::sigemptyset(&action.sa_mask);
        return ::sigaction(SIGBUS, &action, &previous_bus_action) == 0;
    }();
    return installed;
}

}  // namespace

std::optional<MappedView> map_read_only(NativeHandle handle, std::uint64_t length) noexcept {
    struct stat info {};
    if (length == 0 || length > std::numeric_limits<std::size_t>::max() ||
        ::fstat(descriptor(handle), &info) != 0 || !S_ISREG(info.st_mode) || !bus_guard_installed())
        return std::nullopt;
    const auto size = static_cast<std::size_t>(length);
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t copyable = (size - 1) / page * page;
    if (copyable == 0)
        return std::nullopt;
    void* at = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, descriptor(handle), 0);
    if (at == MAP_FAILED)
        return std::nullopt;
    return MappedView{static_cast<const std::uint8_t*>(at), size, copyable};
}

void unmap(const MappedView& view) noexcept {
    ::munmap(const_cast<std::uint8_t*>(view.bytes), view.size);
}

bool read_view(const MappedView& view, bool (*work)(void*), void* context) noexcept {
    CopyGuard guard{view.bytes, view.bytes + view.size, {}};
    if (sigsetjmp(guard.jump, 0) != 0) {
        active_guard = nullptr;
        return false;
    }
    active_guard = &guard;
    // The handler must see the guard before the work touches the view, and
    // until it is done: no reordering across these.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    const bool done = work(context);
    // The last byte of the file as mapped: a file that shrank by as much as
    // a page no longer has it, and touching it raises the signal. One that
    // shrank by less still has every byte read, which lie before its last
    // page.
    static_cast<void>(*static_cast<const volatile std::uint8_t*>(view.bytes + view.size - 1));
    std::atomic_signal_fence(std::memory_order_seq_cst);
    active_guard = nullptr;
    return done;
}

void advise_huge_pages([[maybe_unused]] void* memory, [[maybe_unused]] std::size_t size) noexcept {
#ifdef MADV_HUGEPAGE
    // Only advice: without huge pages the memory is as good, only slower to fill.
    ::madvise(memory, size, MADV_HUGEPAGE);
#endif
}

}  // namespace quarnel_dat::platform
