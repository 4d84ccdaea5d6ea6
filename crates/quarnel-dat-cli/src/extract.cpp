// `extract`: chosen files into a directory, each written under a temporary
// name and renamed into place, so that no half-written file ever carries a
// final name; existing files are kept unless --force.

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <random>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>

#include "commands.hpp"
#include "progress.hpp"
#include "text.hpp"

namespace quarnel_cli {

using quarnel_dat::DatFileEntry;
using quarnel_dat::DatFileType;

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32

// The temporary file being written, removed by the console control handler
// (which runs on a thread of its own) if the run is interrupted. Set before
// the file is created and cleared after it is renamed, so the handler never
// removes a finished file. The file is opened sharing deletion, so the
// handler's DeleteFileW takes it even while it is open.
wchar_t g_temp_path[4096];
std::atomic<int> g_temp_active{0};

BOOL WINAPI remove_temp(DWORD) {
    if (g_temp_active.load() != 0)
        ::DeleteFileW(g_temp_path);
    // The system's handler, next, ends the process as the event would have.
    return FALSE;
}

// Installs the handler for the life of one extract run.
class InterruptCleanup {
  public:
    InterruptCleanup() { ::SetConsoleCtrlHandler(remove_temp, TRUE); }
    ~InterruptCleanup() { ::SetConsoleCtrlHandler(remove_temp, FALSE); }
    InterruptCleanup(const InterruptCleanup&) = delete;
    InterruptCleanup& operator=(const InterruptCleanup&) = delete;
};

// Windows error numbers (GetLastError) have the system's texts.
std::string system_message(int code) {
    return std::error_code(code, std::system_category()).message();
}

int last_error() {
    return static_cast<int>(::GetLastError());
}

bool write_all(HANDLE file, const std::vector<std::uint8_t>& bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const auto chunk =
            static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1U << 30));
        DWORD n = 0;
        if (!::WriteFile(file, bytes.data() + written, chunk, &n, nullptr))
            return false;
        written += n;
    }
    return true;
}

enum class Placed { Written, Exists, Failed };

// Moves `temp` to `target`; without `replace`, only if `target` does not
// exist (a move without MOVEFILE_REPLACE_EXISTING refuses it in one step).
Placed place(const fs::path& temp, const fs::path& target, bool replace, int& error) {
    if (::MoveFileExW(temp.c_str(), target.c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0))
        return Placed::Written;
    error = last_error();
    if (!replace && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS))
        return Placed::Exists;
    return Placed::Failed;
}

// Eight random letters and digits.
std::wstring random_suffix() {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::wstring suffix;
    for (int i = 0; i < 8; ++i)
        suffix += static_cast<wchar_t>(kAlphabet[random() % (sizeof kAlphabet - 1)]);
    return suffix;
}

#else

// The temporary file being written, removed by the signal handler if the run
// is interrupted. Set before the file is created and cleared after it is
// renamed, so the handler never removes a finished file.
char g_temp_path[4096];
volatile std::sig_atomic_t g_temp_active = 0;

constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void remove_temp_and_die(int signal_number) {
    if (g_temp_active != 0)
        ::unlink(g_temp_path);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

// Installs the handler for the life of one extract run, and puts back what
// was there before (the command can run inside other programs: tests and
// benchmarks).
class InterruptCleanup {
  public:
    InterruptCleanup() {
        struct sigaction action {};
        action.sa_handler = remove_temp_and_die;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < std::size(kInterruptSignals); ++i)
            ::sigaction(kInterruptSignals[i], &action, &saved_[i]);
    }
    ~InterruptCleanup() {
        for (std::size_t i = 0; i < std::size(kInterruptSignals); ++i)
            ::sigaction(kInterruptSignals[i], &saved_[i], nullptr);
    }
    InterruptCleanup(const InterruptCleanup&) = delete;
    InterruptCleanup& operator=(const InterruptCleanup&) = delete;

  private:
    struct sigaction saved_[std::size(kInterruptSignals)] {};
};

std::string system_message(int code) {
    return std::error_code(code, std::generic_category()).message();
}

mode_t file_mode() {
    // The umask can only be read by setting it; put it straight back.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}

bool write_all(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

enum class Placed { Written, Exists, Failed };

// Moves `temp` to `target`; without `replace`, only if `target` does not exist.
Placed place(const fs::path& temp, const fs::path& target, bool replace, int& error) {
    if (replace) {
        if (::rename(temp.c_str(), target.c_str()) == 0)
            return Placed::Written;
        error = errno;
        return Placed::Failed;
    }
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return Placed::Written;
    if (errno == EEXIST)
        return Placed::Exists;
    if (errno != EINVAL && errno != ENOSYS) {
        error = errno;
        return Placed::Failed;
    }
    // A file system without no-replace renames: a hard link refuses an
    // existing name just the same.
    if (::link(temp.c_str(), target.c_str()) == 0) {
        ::unlink(temp.c_str());
        return Placed::Written;
    }
    if (errno == EEXIST)
        return Placed::Exists;
    error = errno;
    return Placed::Failed;
}

#endif

class Extractor {
  public:
#ifdef _WIN32
    Extractor(const ExtractOptions& options, Progress& progress)
        : options_(options), progress_(progress) {}
#else
    Extractor(const ExtractOptions& options, Progress& progress)
        : options_(options), progress_(progress), mode_(file_mode()) {}
#endif

    bool extract(const quarnel_dat::DatDatabase& database, const DatFileEntry& entry,
                 DatFileType type) {
        const std::string name = extracted_name(entry.id, type);
        const fs::path target = options_.output / name;
        std::error_code status_error;
        if (!options_.force && fs::exists(fs::symlink_status(target, status_error)))
            return kept(entry.id, target);

        auto bytes = database.get_file(entry.id);
        if (!bytes)
            return fail(entry.id, bytes.error().message());

#ifdef _WIN32
        HANDLE file = INVALID_HANDLE_VALUE;
        int create_error = 0;
        for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
            const std::wstring temp =
                (options_.output / ("." + name + ".")).native() + random_suffix();
            if (temp.size() >= std::size(g_temp_path))
                return fail(entry.id, "cannot write " + target.string() + ": path too long");
            std::copy(temp.c_str(), temp.c_str() + temp.size() + 1, g_temp_path);
            g_temp_active = 1;
            file = ::CreateFileW(g_temp_path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                 nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file == INVALID_HANDLE_VALUE) {
                g_temp_active = 0;
                create_error = last_error();
                if (create_error != ERROR_FILE_EXISTS && create_error != ERROR_ALREADY_EXISTS)
                    break;
            }
        }
        if (file == INVALID_HANDLE_VALUE) {
            return fail(entry.id,
                        "cannot write " + target.string() + ": " + system_message(create_error));
        }
        const fs::path temp_path = g_temp_path;

        int error = 0;
        if (!write_all(file, *bytes))
            error = last_error();
        if (!::CloseHandle(file) && error == 0)
            error = last_error();
        Placed placed = Placed::Failed;
        if (error == 0)
            placed = place(temp_path, target, options_.force, error);
        if (placed != Placed::Written)
            ::DeleteFileW(temp_path.c_str());
        g_temp_active = 0;
#else
        const std::string temp = (options_.output / ("." + name + ".XXXXXX")).string();
        if (temp.size() >= sizeof g_temp_path)
            return fail(entry.id, "cannot write " + target.string() + ": path too long");
        std::memcpy(g_temp_path, temp.c_str(), temp.size() + 1);
        // Blocks signals while the name is created, so that an interruption
        // either finds no file or finds it registered.
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, &previous);
        const int fd = ::mkstemp(g_temp_path);
        const int create_error = errno;
        if (fd >= 0)
            g_temp_active = 1;
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (fd < 0) {
            return fail(entry.id,
                        "cannot write " + target.string() + ": " + system_message(create_error));
        }
        const fs::path temp_path = g_temp_path;

        int error = 0;
        if (::fchmod(fd, mode_) != 0 || !write_all(fd, *bytes))
            error = errno;
        if (::close(fd) != 0 && error == 0)
            error = errno;
        Placed placed = Placed::Failed;
        if (error == 0)
            placed = place(temp_path, target, options_.force, error);
        if (placed != Placed::Written)
            ::unlink(temp_path.c_str());
        g_temp_active = 0;
#endif

        switch (placed) {
            case Placed::Written:
                ++written_;
                return true;
            case Placed::Exists:
                return kept(entry.id, target);
            case Placed::Failed:
                break;
        }
        return fail(entry.id, "cannot write " + target.string() + ": " + system_message(error));
    }

    bool fail(std::uint32_t id, const std::string& message) {
        std::string line = "quarnel-dat: " + options_.archive + ": " + hex_id(id) + ": " + message;
        progress_.print(line);
        failed_ = true;
        return false;
    }

    std::size_t written() const noexcept { return written_; }
    bool failed() const noexcept { return failed_; }

  private:
    bool kept(std::uint32_t id, const fs::path& target) {
        return fail(id, target.string() + " exists; kept it (--force replaces it)");
    }

    const ExtractOptions& options_;
    Progress& progress_;
#ifndef _WIN32
    mode_t mode_;
#endif
    std::size_t written_ = 0;
    bool failed_ = false;
};

}  // namespace

std::string extracted_name(std::uint32_t id, DatFileType type) {
    return hex_id(id) + "." + type_name(type);
}

int run_extract(const ExtractOptions& options, const Streams& streams) {
    const auto database = open_archive(streams, options.archive);
    if (!database)
        return kUsage;
    std::error_code error;
    fs::create_directories(options.output, error);
    if (error || !fs::is_directory(options.output)) {
        report_error(streams, options.archive, std::nullopt,
                     "cannot create directory " + options.output.string() + ": " +
                         (error ? error.message()
                                : std::error_code(ENOTDIR, std::generic_category()).message()));
        return kUsage;
    }

    const quarnel_dat::FileTable& files = database->files;
    const quarnel_dat::DatKind kind = database->dat_kind();
    bool failed = false;

    // The chosen entries, ascending and each once: the ids given, and every
    // entry of a type given; everything when neither is given.
    std::vector<std::uint32_t> ids = options.ids;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (const std::uint32_t id : ids) {
        if (!files.contains(id)) {
            report_error(streams, options.archive, id,
                         quarnel_dat::DatError(quarnel_dat::DatError::NotFound{id}).message());
            failed = true;
        }
    }
    const bool everything = options.ids.empty() && options.types.empty();
    std::vector<std::pair<const DatFileEntry*, DatFileType>> chosen;
    for (const DatFileEntry& entry : files) {
        const DatFileType type = quarnel_dat::from_id_in_dat(entry.id, kind);
        if (everything || std::binary_search(ids.begin(), ids.end(), entry.id) ||
            std::find(options.types.begin(), options.types.end(), type) != options.types.end()) {
            chosen.emplace_back(&entry, type);
        }
    }

    const InterruptCleanup cleanup;
    Progress progress(streams.err, streams.err_is_terminal && !options.quiet, "extract",
                      chosen.size());
    Extractor extractor(options, progress);
    for (const auto& [entry, type] : chosen) {
        extractor.extract(*database, *entry, type);
        progress.advance();
    }
    progress.finish();

    if (!options.quiet) {
        std::fprintf(streams.out, "%zu of %zu %s written to %s\n", extractor.written(),
                     chosen.size(), chosen.size() == 1 ? "file" : "files",
                     options.output.string().c_str());
    }
    Writer writer(streams.out);
    if (!flush_output(writer, streams, options.archive))
        failed = true;
    return failed || extractor.failed() ? kProblems : kOk;
}

}  // namespace quarnel_cli
