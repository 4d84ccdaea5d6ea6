#pragma once

// Everything the command asks of the operating system, in one small layer:
// terminals, binary output, the output directory and its files, cleanup on
// interruption, error texts and the processor count. The interface uses no
// system types, so that each system has one implementation file
// (os_posix.cpp here).

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quarnel_cli::os {

/// The command line's arguments as UTF-8 text, the program's name first:
/// `argv` as it is where that is what the system gives (POSIX systems pass
/// bytes), the wide command line converted where it is not (Windows).
std::vector<std::string> arguments(int argc, char** argv);

/// The path a text of the command line names, read as UTF-8 where the
/// system's paths are not bytes; and a path as UTF-8 text, for messages.
std::filesystem::path path_from_text(std::string_view text);
std::string path_text(const std::filesystem::path& path);

/// Whether `stream` (standard output or error) is a terminal.
bool is_terminal(std::FILE* stream);

/// Puts `stream` in binary mode, so that bytes pass unchanged (nothing to
/// do where text and binary streams are the same).
void set_binary_mode(std::FILE* stream);

/// The system's text for an error ("No such file or directory").
std::string error_text(const std::error_code& error);

/// Whether an error in writing an output file will recur for every other
/// file in the same place (no permission, a read-only file system, a full
/// disk or quota), so that going on is pointless.
bool is_recurring_output_error(const std::error_code& error);

/// Processors this process may run on; at least 1.
unsigned processor_count();

/// Hands memory the allocator holds free back to the system, where the
/// allocator keeps it otherwise (per-thread pools): called after a large
/// short-lived structure is gone, so that the next one, on another
/// thread, does not add to the peak.
void release_free_memory();

/// Where a temporary file went.
enum class Placement : std::uint8_t {
    Placed,  ///< under its final name
    Exists,  ///< the final name was taken and not to be replaced
    Failed,  ///< see the error
};

class OutputDirectory;

/// A file being written in an output directory, not yet under its name: with
/// no name at all where the system allows it, else under a hidden temporary
/// name. It is removed when it goes away unplaced, and by an interruption
/// while an `InterruptCleanup` lives.
class TempFile {
  public:
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&&) = delete;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    /// Appends all of `bytes`.
    std::error_code write(std::span<const std::uint8_t> bytes);

  private:
    friend class OutputDirectory;
    TempFile(std::intptr_t handle, int slot) noexcept : handle_(handle), slot_(slot) {}
    void discard() noexcept;

    std::intptr_t handle_ = -1;
    int slot_ = -1;  // in the table the interruption cleanup reads
};

/// The directory `extract` writes into, made if need be.
class OutputDirectory {
  public:
    /// Makes `path` and its parents as needed and opens it; fails when it is
    /// not a directory or cannot be opened.
    static std::optional<OutputDirectory> make(const std::filesystem::path& path,
                                               std::error_code& error);

    OutputDirectory(OutputDirectory&& other) noexcept;
    OutputDirectory& operator=(OutputDirectory&&) = delete;
    OutputDirectory(const OutputDirectory&) = delete;
    OutputDirectory& operator=(const OutputDirectory&) = delete;
    ~OutputDirectory();

    /// Whether something (a symbolic link too, dangling or not) is named `name`.
    bool contains(std::string_view name) const;

    /// A new, empty file that no other name can reach: unnamed, or created
    /// exclusively under a hidden temporary name made from `name`.
    std::optional<TempFile> create_temporary(std::string_view name, std::error_code& error) const;

    /// Closes `file` and gives it the name `name` at once (a rename or a
    /// link); an existing file of that name is replaced only with `replace`.
    /// No temporary name is left afterwards, whatever the outcome.
    Placement place(TempFile&& file, std::string_view name, bool replace,
                    std::error_code& error) const;

  private:
    OutputDirectory(std::intptr_t handle, std::uint32_t flags) noexcept
        : handle_(handle), flags_(flags) {}
    std::intptr_t handle_ = -1;
    std::uint32_t flags_ = 0;  // the implementation's own
};

/// While one lives, an interruption (Ctrl-C, termination, hang-up, a broken
/// pipe, ...) first removes every temporary file still unplaced and then
/// ends the process as the signal would have. A signal ignored when the
/// command started stays ignored. Restores what was there before when it goes.
class InterruptCleanup {
  public:
    InterruptCleanup();
    ~InterruptCleanup();
    InterruptCleanup(const InterruptCleanup&) = delete;
    InterruptCleanup& operator=(const InterruptCleanup&) = delete;
};

}  // namespace quarnel_cli::os
