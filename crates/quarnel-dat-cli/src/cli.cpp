// The command line: subcommands, options and help texts, and the pieces every
// subcommand shares (error lines, output errors).

#include <algorithm>
#include <cerrno>
#include <new>
#include <sstream>
#include <system_error>

#include <CLI/CLI.hpp>
#include <quarnel_dat/version.hpp>

#include "commands.hpp"
#include "os.hpp"
#include "text.hpp"

#ifndef QUARNEL_DAT_CLI_VERSION
// When the build defines no command version, the command reports the library's version string as
// its own.
#define QUARNEL_DAT_CLI_VERSION QUARNEL_DAT_VERSION_STRING
#endif

namespace quarnel_cli {

namespace {

// This footer is shown under the top-level help and under every subcommand's help, so it has to
// stay in step with the statuses that the run_ functions and this file return.
constexpr const char* kExitStatuses =
    "Exit status: 0 when all went well; 1 when verify found problems, or cat or extract\n"
    "could not do all it was asked (a file that could not be read, or for extract written,\n"
    "or an existing file kept without --force), or --salvage skipped directory nodes; 2 when\n"
    "the command line is wrong (cat to a terminal without --force included), the archive\n"
    "cannot be opened, or it is not an archive of this format (its magic is not 0x00005442)\n"
    "and --force was not given.";

// This list is checked before the parser runs. A name missing from it is rejected as an unknown
// subcommand even if a subcommand of that name is added below.
constexpr const char* kSubcommands[] = {"info", "ls", "cat", "extract", "verify"};

// An id is taken as text and converted only after parsing, so that a bad one is reported through
// Conversions with the archive named.
constexpr const char* kIdHelp = "file id: 0x followed by up to 8 hexadecimal digits, or decimal";

// Turns the texts of the command line into values; a wrong one is reported
// (naming the archive, as every error does) and ends the run with status 2.
struct Conversions {
    // Both members are references, so a Conversions is only used as a temporary inside
    // run_command_line while the options and streams it refers to are alive.
    const Streams& streams;
    const std::string& archive;

    // This appends the ids in the order given and stops at the first bad text, after reporting it;
    // ids converted before that stay in `out`, but the caller then returns status 2 without using
    // them. An empty list returns true and appends nothing.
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

    // Type names go the same way: in order, stopping at the first unknown name, which is reported
    // together with the list of valid names.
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
    // Output is bytes everywhere: "\n" stays "\n" on Windows too.
    os::set_binary_mode(stdout);
    // Standard error is set to binary mode as well, so error lines end in "\n" just as the output
    // does.
    os::set_binary_mode(stderr);
    // Whether each stream is a terminal is decided once, here; cat uses this to refuse binary
    // output to a terminal.
    return Streams{stdout, stderr, os::is_terminal(stdout), os::is_terminal(stderr)};
}

// The whole line, newline included, is built first and written with a single fputs. It is flushed
// at once so that it reaches the stream before any later output or exit.
void report_error(const Streams& streams, const std::string& archive,
                  std::optional<std::uint32_t> id, const std::string& message) {
    std::string line = error_line(archive, id, message);
    line += '\n';
    std::fputs(line.c_str(), streams.err);
    std::fflush(streams.err);
}

// An error of 0 means errno was never set, so the line reads only "cannot write standard output"
// with no reason after it.
void report_output_error(const Streams& streams, const std::string& archive, int error) {
    report_error(
        streams, archive, std::nullopt,
        "cannot write standard output" +
            (error != 0 ? ": " + os::error_text({error, std::generic_category()}) : std::string()));
}

bool flush_output(Writer& writer, const Streams& streams, const std::string& archive) {
    // errno is cleared so that only a value set by the flushes below is reported, not one left
    // over from an earlier call.
    errno = 0;
    // The evaluation short-circuits: the writer's own buffer is flushed first, then stdio's
    // buffer. ferror also catches an fwrite that failed earlier, even when the final fflush
    // succeeds.
    const bool written =
        writer.flush() && std::fflush(streams.out) == 0 && !std::ferror(streams.out);
    if (!written)
        report_output_error(streams, archive, errno);
    return written;
}

std::string version_text() {
    // This gives, for example, "quarnel-dat 1.2.3 (library quarnel_dat 1.2.3)"; it is printed by
    // --version.
    return std::string("quarnel-dat ") + QUARNEL_DAT_CLI_VERSION + " (library quarnel_dat " +
           quarnel_dat::version_string + ")";
}

namespace {

// A usage error: the message, and where to look for the right form.
int usage_error(const Streams& streams, const std::string& message, const std::string& command) {
    // With no command the text points to "quarnel-dat --help", and with "ls" it points to
    // "quarnel-dat ls --help". It returns kUsage, so callers can return its result directly.
    std::string text = "quarnel-dat: " + message + "\nRun 'quarnel-dat " +
                       (command.empty() ? "" : command + " ") + "--help' for more information.\n";
    std::fputs(text.c_str(), streams.err);
    std::fflush(streams.err);
    return kUsage;
}

bool is_option(const std::string& arg) {
    // A dash followed by a digit counts as a value, not an option: "-l" is an option, while "-5"
    // and a lone "-" are not.
    return arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9');
}

// Runs one subcommand; an allocation failure or any other exception that
// escapes it is an error line, never an abort.
template <class Run>
int guarded(const Streams& streams, const std::string& archive, Run&& run) {
    try {
        // bad_alloc is caught before std::exception, from which it derives; in the reverse order
        // it would print its what() text instead of "out of memory".
        return run();
    } catch (const std::bad_alloc&) {
        report_error(streams, archive, std::nullopt, "out of memory");
    } catch (const std::exception& failure) {
        report_error(streams, archive, std::nullopt, failure.what());
    }
    // An escaped exception ends the run with the usage status, 2, not the problems status.
    return kUsage;
}

}  // namespace

int run_command_line(int argc, const char* const* argv, const Streams& streams) {
    // Before the parser: an unknown subcommand or top-level option is named
    // as such (the parser would only say that a subcommand is required).
    if (argc > 1) {
        const std::string first = argv[1];
        const bool known = std::find(std::begin(kSubcommands), std::end(kSubcommands), first) !=
                           std::end(kSubcommands);
        // Ahead of a subcommand only help and version are accepted; any other option is rejected
        // here by name.
        if (is_option(first)) {
            if (first != "-h" && first != "--help" && first != "--version") {
                return usage_error(streams, "unknown option '" + first + "'", "");
            }
        } else if (!known) {
            return usage_error(streams,
                               "unknown subcommand '" + first +
                                   "'; the subcommands are info, ls, cat, extract and verify",
                               "");
        }
    }

    CLI::App app{
        "Looks into data archives (portal.dat and archives of the same format): shows\n"
        "the header, lists, prints and extracts files, and checks every file.",
        "quarnel-dat"};
    // Exactly one subcommand is required. Dispatch below relies on this, since no subcommand or a
    // second one fails the parse.
    app.require_subcommand(1);
    // The same options everywhere: "/x" is a path (an archive at the root of
    // a drive or a POSIX-style path under wine), never an option, also on
    // Windows, where CLI11 would otherwise take it for one.
    app.allow_windows_style_options(false);
    app.footer(kExitStatuses);
    // --version, like --help, makes the parser throw a ParseError whose exit code is 0; it is
    // handled in the catch below.
    app.set_version_flag("--version", version_text(),
                         "print the command's and the library's version");

    InfoOptions info_options;
    LsOptions ls_options;
    CatOptions cat_options;
    ExtractOptions extract_options;
    VerifyOptions verify_options;
    std::vector<std::string> type_names;
    std::vector<std::string> id_texts;
    std::string output_text;
    std::string id_text;

    const auto add_archive = [](CLI::App* command, std::string& archive) {
        command->add_option("ARCHIVE", archive, "the archive file")->required();
    };
    // The lambda captures type_names by reference, so ls and extract fill one shared vector. Only
    // one subcommand is parsed per run, so the two never mix. With no extra args, "-t A B" takes
    // only A, and B is left as a positional argument.
    const auto add_types = [&](CLI::App* command, const char* what) {
        command->add_option("-t,--type", type_names, what)
            ->type_name("TYPE")
            ->allow_extra_args(false);
    };
    const auto add_salvage = [](CLI::App* command, bool& salvage) {
        command->add_flag("--salvage", salvage,
                          "skip directory nodes that cannot be read (each is reported, status 1)\n"
                          "and go on with the files the rest of the directory lists");
    };
    // ls and verify share this help text. For cat and extract, --force means more, so they get
    // their own text.
    constexpr const char* kForceMagic = "read the file even if its magic is not the archive magic";
    // CLI::Range rejects 0 and anything above `most`, which is 256 for extract and 1024 for
    // verify. When the option is absent, the options struct keeps its default.
    const auto add_jobs = [](CLI::App* command, unsigned& jobs, const char* what, unsigned most) {
        command->add_option("-j,--jobs", jobs, what)->check(CLI::Range(1U, most));
    };

    CLI::App* info = app.add_subcommand(
        "info",
        "Show the header's fields, the archive's kind and length, and per file type\n"
        "the number of files, their stored bytes and how many are compressed.");
    add_archive(info, info_options.archive);
    info->add_flag("--json", info_options.json, "write one JSON document instead");
    add_salvage(info, info_options.salvage);
    info->footer(kExitStatuses);

    CLI::App* ls = app.add_subcommand(
        "ls", "List the files in ascending id order: id and type, and a totals line.");
    add_archive(ls, ls_options.archive);
    add_types(ls, "list only files of this type (a DatFileType name; repeatable)");
    ls->add_flag("-l,--long", ls_options.long_format,
                 "also show stored size, compressed flag, offset, timestamp (UTC), version");
    ls->add_flag("--json", ls_options.json, "write one JSON array instead");
    ls->add_flag("-f,--force", ls_options.force, kForceMagic);
    add_salvage(ls, ls_options.salvage);
    ls->footer(kExitStatuses);

    CLI::App* cat = app.add_subcommand(
        "cat",
        "Write one file's bytes to standard output, expanded when stored compressed.\n"
        "A compressed file must expand to exactly its declared size, else it is an\n"
        "error (status 1), which may come after part of the file was written.\n"
        "Refuses to write to a terminal unless --force.");
    add_archive(cat, cat_options.archive);
    cat->add_option("ID", id_text, kIdHelp)->required();
    cat->add_flag("--raw", cat_options.raw, "the bytes as stored, not expanded");
    cat->add_flag("-f,--force", cat_options.force,
                  "write even to a terminal; read the file even if its magic is not the\n"
                  "archive magic");
    cat->footer(kExitStatuses);

    CLI::App* extract = app.add_subcommand(
        "extract",
        "Write files into a directory, each named from its id and type (0x27000001.Type),\n"
        "all of them when no ID and no --type is given. Each is written under a temporary\n"
        "name and renamed into place once whole and sound; a file that cannot be read (or\n"
        "a compressed one that does not expand to its declared size) is reported, no file\n"
        "is left for it, and the rest go on. Existing files are kept unless --force. An\n"
        "output error that would recur for every file (no permission, a read-only file\n"
        "system, a full disk or quota) stops the run.");
    add_archive(extract, extract_options.archive);
    // Any number of ids may be given, none included; with no ids and no --type, extract writes
    // every file.
    extract->add_option("ID", id_texts, std::string(kIdHelp) + " (any number)");
    add_types(extract, "also extract every file of this type (repeatable)");
    extract->add_option("-o,--output", output_text, "the directory to write into")
        ->required()
        ->type_name("DIR");
    extract->add_flag("--raw", extract_options.raw, "the bytes as stored, not expanded");
    add_jobs(extract, extract_options.jobs, "files written at once (default: one per processor)",
             256U);
    extract->add_flag("-f,--force", extract_options.force,
                      "replace existing files; read the archive even if its magic is not the\n"
                      "archive magic");
    extract->add_flag("-q,--quiet", extract_options.quiet,
                      "no progress line and no closing summary");
    add_salvage(extract, extract_options.salvage);
    extract->footer(kExitStatuses);

    CLI::App* verify = app.add_subcommand(
        "verify",
        "Read every file and report every problem: read errors (a chain of blocks\n"
        "that loops included), compressed files that do not expand to their\n"
        "declared size, records that do not decode, name another id or leave bytes\n"
        "unread (records over 1 MiB are reported, not decoded), ids the directory\n"
        "lists twice; and for the archive as a whole a foreign magic (with --force),\n"
        "a header file_size other than its length, and nodes --salvage skipped.");
    add_archive(verify, verify_options.archive);
    add_jobs(verify, verify_options.jobs, "threads that read files (default: one per processor)",
             1024U);
    verify->add_flag("--json", verify_options.json, "write one JSON document instead");
    verify->add_flag("-q,--quiet", verify_options.quiet, "no progress line");
    verify->add_flag("-f,--force", verify_options.force, kForceMagic);
    add_salvage(verify, verify_options.salvage);
    verify->footer(kExitStatuses);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == 0) {  // --help, --version
            // app.exit writes into these strings, not the process's streams, so help and version
            // text go to the Streams given, such as the null output used in benchmarks.
            std::ostringstream out;
            std::ostringstream err;
            const int code = app.exit(error, out, err);
            std::fputs(out.str().c_str(), streams.out);
            std::fputs(err.str().c_str(), streams.err);
            std::fflush(streams.out);
            std::fflush(streams.err);
            // Only a zero code from app.exit gives status 0; anything else is a usage error.
            return code == 0 ? kOk : kUsage;
        }
        // The subcommand in use, if any: its help is the one to point to,
        // and an option it does not know is named as such (the parser
        // reports a missing argument first).
        std::string command;
        std::string message = error.what();
        // get_subcommands lists those that were parsed, at most one here. Its name picks which
        // help to point to, and the first leftover argument that looks like an option replaces the
        // parser's message.
        for (const CLI::App* sub : app.get_subcommands()) {
            command = sub->get_name();
            for (const std::string& arg : sub->remaining()) {
                if (is_option(arg)) {
                    message = "unknown option '" + arg + "'";
                    break;
                }
            }
        }
        return usage_error(streams, message, command);
    }

    // Dispatch checks each parsed() in turn.
    if (info->parsed())
        return guarded(streams, info_options.archive,
                       [&] { return run_info(info_options, streams); });
    if (ls->parsed()) {
        // Type names are converted only after parsing succeeded, so an unknown type is reported
        // with the archive named and status 2.
        if (!Conversions{streams, ls_options.archive}.types(type_names, ls_options.types))
            return kUsage;
        return guarded(streams, ls_options.archive, [&] { return run_ls(ls_options, streams); });
    }
    if (cat->parsed()) {
        std::vector<std::uint32_t> ids;
        // The single text is wrapped in a vector; a successful conversion appends exactly one id,
        // so front() exists.
        if (!Conversions{streams, cat_options.archive}.ids({id_text}, ids))
            return kUsage;
        cat_options.id = ids.front();
        return guarded(streams, cat_options.archive, [&] { return run_cat(cat_options, streams); });
    }
    if (extract->parsed()) {
        const Conversions convert{streams, extract_options.archive};
        // The || short-circuits, so types are not converted once an id fails, and only one error
        // line is printed.
        if (!convert.ids(id_texts, extract_options.ids) ||
            !convert.types(type_names, extract_options.types))
            return kUsage;
        // The output directory text goes through os::path_from_text, as the archive paths do.
        extract_options.output = os::path_from_text(output_text);
        return guarded(streams, extract_options.archive,
                       [&] { return run_extract(extract_options, streams); });
    }
    // Verify is the fallback: parsing succeeded with exactly one subcommand, and the other four
    // have been ruled out.
    return guarded(streams, verify_options.archive,
                   [&] { return run_verify(verify_options, streams); });
}

}  // namespace quarnel_cli
