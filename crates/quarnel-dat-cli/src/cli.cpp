// The command line: subcommands, options and help texts, and the pieces every
// subcommand shares (opening the archive, error lines, output errors).

#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <system_error>

#include <CLI/CLI.hpp>

#include "commands.hpp"
#include "text.hpp"

namespace quarnel_cli {

namespace {

constexpr const char* kExitStatuses =
    "Exit status: 0 when all went well; 1 when verify found problems, or cat or extract\n"
    "could not do all it was asked (a file that could not be read, or for extract written,\n"
    "or an existing file kept without --force); 2 when the command line is wrong (cat to a\n"
    "terminal without --force included) or the archive cannot be opened.";

constexpr const char* kIdHelp = "file id: 0x followed by up to 8 hexadecimal digits, or decimal";

std::string system_message(int code) {
    return std::error_code(code, std::generic_category()).message();
}

// Turns the texts of the command line into values; a wrong one is reported
// (naming the archive, as every error does) and ends the run with status 2.
struct Conversions {
    const Streams& streams;
    const std::string& archive;

    bool ids(const std::vector<std::string>& texts, std::vector<std::uint32_t>& out) const {
        for (const std::string& text : texts) {
            const auto id = parse_id(text);
            if (!id) {
                report_error(streams, archive, std::nullopt,
                             "invalid id '" + text +
                                 "': give 0x and up to 8 hexadecimal digits, or a decimal "
                                 "number below 4294967296");
                return false;
            }
            out.push_back(*id);
        }
        return true;
    }

    bool types(const std::vector<std::string>& names,
               std::vector<quarnel_dat::DatFileType>& out) const {
        for (const std::string& name : names) {
            const auto type = parse_type(name);
            if (!type) {
                report_error(streams, archive, std::nullopt,
                             "unknown type '" + name + "'; valid types: " + type_names_list());
                return false;
            }
            out.push_back(*type);
        }
        return true;
    }
};

}  // namespace

Streams Streams::standard() {
    return Streams{stdout, stderr, ::isatty(STDOUT_FILENO) == 1, ::isatty(STDERR_FILENO) == 1};
}

void report_error(const Streams& streams, const std::string& archive,
                  std::optional<std::uint32_t> id, const std::string& message) {
    std::string line = "quarnel-dat: " + archive + ": ";
    if (id)
        line += hex_id(*id) + ": ";
    line += message;
    line += '\n';
    std::fputs(line.c_str(), streams.err);
    std::fflush(streams.err);
}

std::optional<quarnel_dat::DatDatabase> open_archive(const Streams& streams,
                                                     const std::string& archive) {
    auto database = quarnel_dat::DatDatabase::open(archive);
    if (!database) {
        report_error(streams, archive, std::nullopt, database.error().message());
        return std::nullopt;
    }
    return std::move(*database);
}

bool flush_output(Writer& writer, const Streams& streams, const std::string& archive) {
    errno = 0;
    const bool written = writer.flush() && std::fflush(streams.out) == 0 && !std::ferror(streams.out);
    if (!written) {
        const int error = errno;
        report_error(streams, archive, std::nullopt,
                     "cannot write standard output" +
                         (error != 0 ? ": " + system_message(error) : std::string()));
    }
    return written;
}

int run_command_line(int argc, const char* const* argv, const Streams& streams) {
    CLI::App app{"Looks into data archives (portal.dat and archives of the same format): shows\n"
                 "the header, lists, prints and extracts files, and checks every file.",
                 "quarnel-dat"};
    app.require_subcommand(1);
    // The same options everywhere: "/x" is a path (an archive at the root of
    // a drive or a POSIX-style path under wine), never an option, also on
    // Windows, where CLI11 would otherwise take it for one.
    app.allow_windows_style_options(false);
    app.footer(kExitStatuses);
    app.failure_message([](const CLI::App*, const CLI::Error& error) {
        return "quarnel-dat: " + std::string(error.what()) +
               "\nRun 'quarnel-dat --help' for more information.\n";
    });

    InfoOptions info_options;
    LsOptions ls_options;
    CatOptions cat_options;
    ExtractOptions extract_options;
    VerifyOptions verify_options;
    std::vector<std::string> type_names;
    std::vector<std::string> id_texts;
    std::string id_text;

    const auto add_archive = [](CLI::App* command, std::string& archive) {
        command->add_option("ARCHIVE", archive, "the archive file")->required();
    };
    const auto add_types = [&](CLI::App* command, const char* what) {
        command->add_option("-t,--type", type_names, what)
            ->type_name("TYPE")
            ->allow_extra_args(false);
    };

    CLI::App* info = app.add_subcommand(
        "info", "Show the header's fields, the archive's kind and length, and per file type\n"
                "the number of files, their stored bytes and how many are compressed.");
    add_archive(info, info_options.archive);
    info->add_flag("--json", info_options.json, "write one JSON document instead");
    info->footer(kExitStatuses);

    CLI::App* ls = app.add_subcommand(
        "ls", "List the files in ascending id order: id and type, and a totals line.");
    add_archive(ls, ls_options.archive);
    add_types(ls, "list only files of this type (a DatFileType name; repeatable)");
    ls->add_flag("-l,--long", ls_options.long_format,
                 "also show stored size, compressed flag, offset, timestamp (UTC), version");
    ls->add_flag("--json", ls_options.json, "write one JSON array instead");
    ls->footer(kExitStatuses);

    CLI::App* cat = app.add_subcommand(
        "cat", "Write one file's bytes to standard output, expanded when stored compressed.\n"
               "Refuses to write to a terminal unless --force.");
    add_archive(cat, cat_options.archive);
    cat->add_option("ID", id_text, kIdHelp)->required();
    cat->add_flag("--raw", cat_options.raw, "the bytes as stored, not expanded");
    cat->add_flag("-f,--force", cat_options.force, "write even to a terminal");
    cat->footer(kExitStatuses);

    CLI::App* extract = app.add_subcommand(
        "extract",
        "Write files into a directory, each named from its id and type (0x27000001.Type),\n"
        "all of them when no ID and no --type is given. Existing files are kept unless\n"
        "--force; a file that cannot be read is reported and the rest go on.");
    add_archive(extract, extract_options.archive);
    extract->add_option("ID", id_texts, std::string(kIdHelp) + " (any number)");
    add_types(extract, "also extract every file of this type (repeatable)");
    extract->add_option("-o,--output", extract_options.output, "the directory to write into")
        ->required()
        ->type_name("DIR");
    extract->add_flag("-f,--force", extract_options.force, "replace existing files");
    extract->add_flag("-q,--quiet", extract_options.quiet,
                      "no progress line and no closing summary");
    extract->footer(kExitStatuses);

    CLI::App* verify = app.add_subcommand(
        "verify", "Read every file and report every problem: read errors, compressed files\n"
                  "that expand short of their declared size, records that do not decode,\n"
                  "name another id or leave bytes unread, and ids the directory lists twice.");
    add_archive(verify, verify_options.archive);
    verify->add_option("-j,--jobs", verify_options.jobs,
                       "threads that read files (default: one per processor)")
        ->check(CLI::Range(1U, 1024U));
    verify->add_flag("--json", verify_options.json, "write one JSON document instead");
    verify->add_flag("-q,--quiet", verify_options.quiet, "no progress line");
    verify->footer(kExitStatuses);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        std::ostringstream out;
        std::ostringstream err;
        const int code = app.exit(error, out, err);
        std::fputs(out.str().c_str(), streams.out);
        std::fputs(err.str().c_str(), streams.err);
        std::fflush(streams.out);
        return code == 0 ? kOk : kUsage;
    }

    if (info->parsed())
        return run_info(info_options, streams);
    if (ls->parsed()) {
        if (!Conversions{streams, ls_options.archive}.types(type_names, ls_options.types))
            return kUsage;
        return run_ls(ls_options, streams);
    }
    if (cat->parsed()) {
        std::vector<std::uint32_t> ids;
        if (!Conversions{streams, cat_options.archive}.ids({id_text}, ids))
            return kUsage;
        cat_options.id = ids.front();
        return run_cat(cat_options, streams);
    }
    if (extract->parsed()) {
        const Conversions convert{streams, extract_options.archive};
        if (!convert.ids(id_texts, extract_options.ids) ||
            !convert.types(type_names, extract_options.types))
            return kUsage;
        return run_extract(extract_options, streams);
    }
    return run_verify(verify_options, streams);
}

}  // namespace quarnel_cli
