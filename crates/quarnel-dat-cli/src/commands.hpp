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

/// Writes `error_line(archive, id, message)` and a newline to the error stream.
void report_error(const Streams& streams, const std::string& archive,
                  std::optional<std::uint32_t> id, const std::string& message);

/// Reports "cannot write standard output", with the system's reason when
/// `error` (an errno value) is not 0.
void report_output_error(const Streams& streams, const std::string& archive, int error);

class Writer;
/// Writes out `writer` and the output stream; reports a failure with the
/// system's reason and returns false.
bool flush_output(Writer& writer, const Streams& streams, const std::string& archive);

/// How a subcommand opens its archive.
struct OpenRequest {
    /// Read a file whose magic is not the archive magic (else it is refused).
    bool force = false;
    /// Skip directory nodes that cannot be read, and go on with the rest.
    bool salvage = false;
    /// Refuse a foreign magic unless `force` (`info` shows it instead).
    bool refuse_foreign_magic = true;
    /// When the open fails but one with `salvage` would not, say so (the
    /// subcommand has `--salvage`).
    bool offer_salvage = true;
};

/// An open archive and what the command found out about its file.
struct OpenArchive {
    quarnel_dat::DatDatabase database;
    /// The archive's length as the library measures it (a block device's
    /// too); unset when it could not be measured.
    std::optional<std::uint64_t> length;
};

/// Opens the archive. On failure reports why, in one line that names the
/// archive (and says plainly when the file is no archive of this format),
/// and returns nothing: the subcommand ends with status 2.
std::optional<OpenArchive> open_archive(const Streams& streams, const std::string& archive,
                                        const OpenRequest& request);

/// The text of a problem a salvaging open met: "skipped directory node
/// 0x00012000 (parent 0x00000400): MESSAGE".
std::string skipped_node_text(const quarnel_dat::SkippedNode& node);
/// Reports every node a salvaging open skipped; true when there was one.
bool report_skipped_nodes(const Streams& streams, const std::string& archive,
                          const quarnel_dat::DatDatabase& database);

/// The text of a foreign magic: "not an archive of this format: magic
/// 0x00001234 is not the archive magic 0x00005442".
std::string foreign_magic_text(std::uint32_t magic);
/// The text of a header `file_size` other than the archive's length.
std::string file_size_text(std::uint32_t file_size, std::uint64_t length);

struct InfoOptions {
    std::string archive;
    bool json = false;
    bool salvage = false;
};

struct LsOptions {
    std::string archive;
    std::vector<quarnel_dat::DatFileType> types;  ///< empty: every type
    bool long_format = false;
    bool json = false;
    bool force = false;  ///< read a file with a foreign magic
    bool salvage = false;
};

struct CatOptions {
    std::string archive;
    std::uint32_t id = 0;
    bool raw = false;
    bool force = false;  ///< write to a terminal; read a file with a foreign magic
};

struct ExtractOptions {
    std::string archive;
    std::vector<std::uint32_t> ids;
    std::vector<quarnel_dat::DatFileType> types;  ///< with `ids` empty too: every file
    std::filesystem::path output;
    bool force = false;  ///< replace existing files; read a file with a foreign magic
    bool quiet = false;
    bool raw = false;  ///< the bytes as stored
    bool salvage = false;
    unsigned jobs = 0;  ///< 0: one per processor
};

/// Records larger than this are reported, not decoded: a decoded record
/// takes up to about 15 times its stored size.
inline constexpr std::size_t kRecordDecodeLimit = std::size_t{1} << 20;

struct VerifyOptions {
    std::string archive;
    unsigned jobs = 0;  ///< 0: one per processor
    bool json = false;
    bool quiet = false;
    bool force = false;  ///< read a file with a foreign magic
    bool salvage = false;
};

int run_info(const InfoOptions& options, const Streams& streams);
int run_ls(const LsOptions& options, const Streams& streams);
int run_cat(const CatOptions& options, const Streams& streams);
int run_extract(const ExtractOptions& options, const Streams& streams);
int run_verify(const VerifyOptions& options, const Streams& streams);

/// "quarnel-dat 0.1.0 (library quarnel_dat 0.1.0)".
std::string version_text();

/// `ls` on an archive opened already (the benchmark times open and listing
/// apart from releasing the database).
int list_archive(const quarnel_dat::DatDatabase& database, const LsOptions& options,
                 const Streams& streams);

/// The name `extract` gives a file: from its id and type only.
std::string extracted_name(std::uint32_t id, quarnel_dat::DatFileType type);

/// Parses the command line and runs the subcommand it names.
int run_command_line(int argc, const char* const* argv, const Streams& streams);

}  // namespace quarnel_cli
