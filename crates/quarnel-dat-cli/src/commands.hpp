#pragma once

// The subcommands of quarnel-dat, callable in-process: each takes its parsed
// options and the streams to write to, and returns the exit status.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <quarnel_dat/database.hpp>
#include <quarnel_dat/file_type/file_type.hpp>

namespace quarnel_cli {

/// Exit statuses.
enum Status : int {
    kOk = 0,        ///< all went well
    kProblems = 1,  ///< verify found problems; extract or cat could not do all it was asked
    kUsage = 2,     ///< the command line is wrong, or the archive cannot be opened
};

/// Where a subcommand writes, and whether each stream is a terminal.
struct Streams {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    bool out_is_terminal = false;
    bool err_is_terminal = false;

    /// The process's standard output and error, as they are.
    static Streams standard();
};

/// Writes "quarnel-dat: ARCHIVE: [0xID: ]MESSAGE" to the error stream.
void report_error(const Streams& streams, const std::string& archive,
                  std::optional<std::uint32_t> id, const std::string& message);

class Writer;
/// Writes out `writer` and the output stream; reports a failure with the
/// system's reason and returns false.
bool flush_output(Writer& writer, const Streams& streams, const std::string& archive);

/// Opens the archive; on failure reports the library's message and returns nothing.
std::optional<quarnel_dat::DatDatabase> open_archive(const Streams& streams,
                                                     const std::string& archive);

struct InfoOptions {
    std::string archive;
    bool json = false;
};

struct LsOptions {
    std::string archive;
    std::vector<quarnel_dat::DatFileType> types;  ///< empty: every type
    bool long_format = false;
    bool json = false;
};

struct CatOptions {
    std::string archive;
    std::uint32_t id = 0;
    bool raw = false;
    bool force = false;
};

struct ExtractOptions {
    std::string archive;
    std::vector<std::uint32_t> ids;
    std::vector<quarnel_dat::DatFileType> types;  ///< with `ids` empty too: every file
    std::filesystem::path output;
    bool force = false;
    bool quiet = false;
};

struct VerifyOptions {
    std::string archive;
    unsigned jobs = 0;  ///< 0: one per processor
    bool json = false;
    bool quiet = false;
};

int run_info(const InfoOptions& options, const Streams& streams);
int run_ls(const LsOptions& options, const Streams& streams);
int run_cat(const CatOptions& options, const Streams& streams);
int run_extract(const ExtractOptions& options, const Streams& streams);
int run_verify(const VerifyOptions& options, const Streams& streams);

/// `ls` on an archive opened already (the benchmark times open and listing
/// apart from releasing the database).
int list_archive(const quarnel_dat::DatDatabase& database, const LsOptions& options,
                 const Streams& streams);

/// The name `extract` gives a file: from its id and type only.
std::string extracted_name(std::uint32_t id, quarnel_dat::DatFileType type);

/// Parses the command line and runs the subcommand it names.
int run_command_line(int argc, const char* const* argv, const Streams& streams);

}  // namespace quarnel_cli
