/*
 * Parses the runner's command line into Options in two passes. scan walks the arguments by the
 * grammar that kSpecs defines and records, per spec, one entry for each occurrence (an empty
 * string for a flag, the value for an option that takes one), plus the filters. interpret then
 * rejects repeated non-repeatable options, returns early for help, refuses experimental options,
 * and converts the recorded values into typed fields. The same kSpecs table drives lookup, the
 * order in which duplicates are reported, and usage_text, which lays out each listed spec with its
 * description wrapped at 80 columns.
 */
#include "runner/options.hpp"

#include <algorithm>
#include <array>

#include "runner/text.hpp"

namespace runner {
namespace {

// One per spec; slot maps each Id to its index in kSpecs, so the table's order, not this enum's
// order, decides the order in which duplicates are reported.
enum class Id : std::uint8_t {
    IncludeIgnored,
    Ignored,
    Test,
    Bench,
    List,
    Help,
    Logfile,
    NoCapture,
    NoCaptureOld,
    TestThreads,
    Skip,
    Quiet,
    Exact,
    Color,
    Format,
    ShowOutput,
    Z,
    ForceRunInProcess,
    ExcludeShouldPanic,
    FailFast,
    ReportTime,
    EnsureTime,
    Shuffle,
    ShuffleSeed,
};

// Only Skip sets repeatable, and only the hidden old spelling "nocapture" clears listed; Z is the
// one spec with a letter but no long name.
struct Spec {
    Id id;
    char short_name;  ///< 0 when there is none
    std::string_view long_name;
    std::string_view value_name;  ///< empty for a flag
    std::string_view description;
    bool repeatable = false;
    bool listed = true;  ///< shown in the usage text
};

// In the order the usage text lists them; duplicates are also reported in this order.
constexpr std::array kSpecs{
    Spec{Id::IncludeIgnored, 0, "include-ignored", "",
         "Run the ignored checks together with the others"},
    Spec{Id::Ignored, 0, "ignored", "", "Run only the ignored checks"},
    Spec{Id::Test, 0, "test", "", "Run checks (the default; only matters together with --bench)"},
    Spec{Id::Bench, 0, "bench", "",
         "Run benchmarks instead of checks (there are none, so checks are reported ignored "
         "unless --test is given too)"},
    Spec{Id::List, 0, "list", "", "List the selected checks instead of running them"},
    Spec{Id::Help, 'h', "help", "", "Print this text and exit"},
    Spec{Id::Logfile, 0, "logfile", "PATH",
         "Deprecated: also write one line per finished check (\"ok NAME\", \"failed NAME\" or "
         "\"ignored NAME\") to PATH, which is created or emptied"},
    Spec{Id::NoCapture, 0, "no-capture", "",
         "Do not capture the checks' output: print it while they run"},
    Spec{Id::NoCaptureOld, 0, "nocapture", "", "", false, false},
    Spec{Id::TestThreads, 0, "test-threads", "n_threads",
         "Run at most this many checks at once (a positive integer)"},
    Spec{Id::Skip, 0, "skip", "FILTER",
         "Skip the checks whose names contain FILTER (equal it with --exact); may be repeated",
         true},
    Spec{Id::Quiet, 'q', "quiet", "",
         "Print one character per check instead of one line (--format terse)"},
    Spec{Id::Exact, 0, "exact", "",
         "Filters and skip filters must equal a check's whole name instead of a part of it"},
    Spec{Id::Color, 0, "color", "auto|always|never",
         "Colour the result words: auto (the default) when output is captured and standard "
         "output is a terminal, always, or never"},
    Spec{Id::Format, 0, "format", "pretty|terse|json|junit",
         "Report format: pretty (the default, one line per check) or terse (one character per "
         "check); json and junit are experimental and refused"},
    Spec{Id::ShowOutput, 0, "show-output", "",
         "Also show the captured output of the checks that passed"},
    Spec{Id::Z, 'Z', "", "unstable-options",
         "Enable experimental features (experimental; refused by this runner)"},
    Spec{Id::ForceRunInProcess, 0, "force-run-in-process", "",
         "Run checks in this process even where they would run in a child (experimental; "
         "refused)"},
    Spec{Id::ExcludeShouldPanic, 0, "exclude-should-panic", "",
         "Leave out the checks that are expected to fail (experimental; refused)"},
    Spec{Id::FailFast, 0, "fail-fast", "",
         "Start no further checks after the first failure (experimental; refused)"},
    Spec{Id::ReportTime, 0, "report-time", "",
         "Show how long each check took (experimental; refused)"},
    Spec{Id::EnsureTime, 0, "ensure-time", "",
         "Fail checks that run longer than their time limit (experimental; refused)"},
    Spec{Id::Shuffle, 0, "shuffle", "", "Run the checks in random order (experimental; refused)"},
    Spec{Id::ShuffleSeed, 0, "shuffle-seed", "SEED",
         "Run the checks in the random order given by SEED (experimental; refused)"},
};

// kCount doubles as slot's result for an Id missing from kSpecs; every Id appears exactly once in
// the table, so Occurrences is always indexed below kCount.
constexpr std::size_t kCount = kSpecs.size();

constexpr std::size_t slot(Id id) {
    for (std::size_t i = 0; i < kCount; ++i) {
        if (kSpecs[i].id == id) {
            return i;
        }
    }
    return kCount;
}

/// The name an option goes by in messages: its long name, else its letter.
std::string display_name(const Spec& spec) {
    // For -Z, which has no long name, messages name it 'Z'.
    return spec.long_name.empty() ? std::string(1, spec.short_name) : std::string(spec.long_name);
}

// Specs without a long name are skipped, so "--=x" gives an empty name that matches nothing and is
// reported as Unrecognized option: ''.
const Spec* find_long(std::string_view name) {
    for (const Spec& spec : kSpecs) {
        if (!spec.long_name.empty() && spec.long_name == name) {
            return &spec;
        }
    }
    return nullptr;
}

// short_name is a single char, so only a one-byte letter can match; a multi-byte UTF-8 letter
// yields nullptr and is reported whole.
const Spec* find_short(std::string_view letter) {
    if (letter.size() != 1) {
        return nullptr;
    }
    for (const Spec& spec : kSpecs) {
        if (spec.short_name != 0 && spec.short_name == letter[0]) {
            return &spec;
        }
    }
    return nullptr;
}

/// Length of the character at the start of `text`: a whole UTF-8 sequence
/// when there is one, else one byte.
std::size_t char_length(std::string_view text) {
    // Precondition: text is non-empty, which scan ensures by calling this only on a non-empty
    // cluster. Example: "é" starts with 0xC3, so its length is 2.
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = 1;
    if (lead >= 0xF0) {
        length = 4;
    } else if (lead >= 0xE0) {
        length = 3;
    } else if (lead >= 0xC0) {
        length = 2;
    }
    // A truncated or invalid sequence, or a stray continuation byte (0x80–0xBF falls under length
    // 1), counts as one byte, so the cluster loop always advances. Example: a lone "\xC3" needs 2
    // bytes but has 1, giving 1.
    if (length > text.size() || !text::is_valid_utf8(text.substr(0, length))) {
        return 1;
    }
    return length;
}

ParseError unrecognized(std::string_view name) {
    return {"Unrecognized option: '" + text::lossy_utf8(name) + "'"};
}

using Occurrences = std::array<std::vector<std::string>, kCount>;

/// The option grammar: long options with "=value" or a following value,
/// clusters of short letters (a letter that takes a value takes the rest of
/// the cluster, or the next argument), "--" ending the options, and every
/// other argument (including "-" alone) a filter.
std::optional<ParseError> scan(std::span<const std::string_view> args, Occurrences& seen,
                               std::vector<std::string>& filters) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // The empty argument, "-" alone and anything not starting with '-' are filters.
        if (arg.size() < 2 || arg[0] != '-') {
            filters.emplace_back(arg);
            continue;
        }
        // Everything after "--" is a filter, even arguments that look like options, such as
        // "--list".
        if (arg == "--") {
            for (std::size_t rest = i + 1; rest < args.size(); ++rest) {
                filters.emplace_back(args[rest]);
            }
            break;
        }
        // The names this argument gives, and the value written inside it.
        std::vector<std::pair<const Spec*, std::string_view>> named;
        std::optional<std::string_view> inline_value;
        // The name is split at the first '=', so "--logfile=a=b" gives the value "a=b". Without
        // '=', inline_value stays unset and any value comes from the next argument.
        if (arg[1] == '-') {
            std::string_view name = arg.substr(2);
            if (const auto equals = name.find('='); equals != std::string_view::npos) {
                inline_value = name.substr(equals + 1);
                name = name.substr(0, equals);
            }
            const Spec* spec = find_long(name);
            if (spec == nullptr) {
                return unrecognized(name);
            }
            named.emplace_back(spec, name);
        } else {
            // "-qh" names Quiet and then Help. In "-Zfoo", Z takes a value, so the rest of the
            // cluster, "foo", becomes its value and scanning of the cluster stops there.
            std::string_view cluster = arg.substr(1);
            while (!cluster.empty()) {
                const std::size_t length = char_length(cluster);
                const std::string_view letter = cluster.substr(0, length);
                const Spec* spec = find_short(letter);
                if (spec == nullptr) {
                    return unrecognized(letter);
                }
                named.emplace_back(spec, letter);
                cluster.remove_prefix(length);
                if (!spec->value_name.empty() && !cluster.empty()) {
                    inline_value = cluster;
                    break;
                }
            }
        }
        // Only the last name in an argument can own inline_value. In a cluster it is set only when
        // a value-taking letter ends the cluster, so a flag earlier in a cluster never sees it.
        // For a long flag, "--list=x" is refused.
        for (std::size_t n = 0; n < named.size(); ++n) {
            const Spec& spec = *named[n].first;
            std::vector<std::string>& values = seen[slot(spec.id)];
            const bool last = n + 1 == named.size();
            if (spec.value_name.empty()) {
                if (last && inline_value) {
                    return ParseError{"Option '" + display_name(spec) +
                                      "' does not take an argument"};
                }
                // A flag records an empty string, so presence is a non-empty vector, and a second
                // use of the flag counts as a repeat.
                values.emplace_back();
            } else if (inline_value) {
                values.emplace_back(*inline_value);
            } else if (i + 1 == args.size()) {
                return ParseError{"Argument to option '" + display_name(spec) + "' missing"};
            } else {
                // The next argument is taken verbatim, even one starting with '-': "--skip --list"
                // skips checks matching "--list". ++i keeps the outer loop from reading it again
                // as an option or a filter.
                values.emplace_back(args[++i]);
            }
        }
    }
    return std::nullopt;
}

std::string experimental(std::string_view what) {
    return std::string(what) + " needs experimental features, which this runner does not offer";
}

ParseResult interpret(const Occurrences& seen, std::vector<std::string> filters) {
    const auto present = [&](Id id) { return !seen[slot(id)].empty(); };
    const auto value = [&](Id id) -> std::optional<std::string> {
        const auto& values = seen[slot(id)];
        if (values.empty()) {
            return std::nullopt;
        }
        return values.front();
    };

    // Repeats are refused before help is considered, so "--help --help" is an error while "--help
    // --shuffle" or "--help --color=bad" yields help. The first repeated spec in table order is
    // named: with "--exact --exact --list --list", list is reported. "--nocapture --no-capture"
    // uses two slots and is not a repeat.
    for (std::size_t i = 0; i < kCount; ++i) {
        if (!kSpecs[i].repeatable && seen[i].size() > 1) {
            return ParseError{"Option '" + display_name(kSpecs[i]) + "' given more than once"};
        }
    }

    Options options;
    if (present(Id::Help)) {
        options.help = true;
        return options;
    }

    // Z has no long name, so it cannot share the "--name" message built in the loop below.
    if (present(Id::Z)) {
        return ParseError{experimental("the option '-Z'")};
    }
    for (const Id id : {Id::ForceRunInProcess, Id::ExcludeShouldPanic, Id::FailFast, Id::ReportTime,
                        Id::EnsureTime, Id::Shuffle, Id::ShuffleSeed}) {
        if (present(id)) {
            return ParseError{
                experimental("the option '--" + std::string(kSpecs[slot(id)].long_name) + "'")};
        }
    }

    options.list = present(Id::List);
    options.exact = present(Id::Exact);
    options.bench = present(Id::Bench);
    options.test = present(Id::Test);
    // The hidden old spelling sets the same field as the listed one.
    options.no_capture = present(Id::NoCapture) || present(Id::NoCaptureOld);
    options.show_output = present(Id::ShowOutput);
    // value takes the first entry, which is the only one for any non-repeatable option once
    // repeats are refused; skip keeps every occurrence in command-line order.
    options.logfile = value(Id::Logfile);
    options.skip = seen[slot(Id::Skip)];
    options.filters = std::move(filters);

    const bool include_ignored = present(Id::IncludeIgnored);
    const bool only_ignored = present(Id::Ignored);
    // These two choices exclude each other; giving neither leaves RunIgnored::No.
    if (include_ignored && only_ignored) {
        return ParseError{"the options --include-ignored and --ignored are mutually exclusive"};
    }
    options.run_ignored =
        include_ignored ? RunIgnored::Yes : (only_ignored ? RunIgnored::Only : RunIgnored::No);

    if (const auto threads = value(Id::TestThreads)) {
        std::size_t count = 0;
        // Any error text from text::parse_size is embedded in the message. Zero is refused
        // separately, so "--test-threads=0" parses as a number but still fails.
        if (const auto error = text::parse_size(*threads, count)) {
            return ParseError{"argument for --test-threads must be a number > 0 (error: " + *error +
                              ")"};
        }
        if (count == 0) {
            return ParseError{"argument for --test-threads must not be 0"};
        }
        options.test_threads = count;
    }

    // Matching is exact and case-sensitive, so "Always" is refused; with no --color the default in
    // Options stands.
    if (const auto color = value(Id::Color)) {
        if (*color == "auto") {
            options.color = ColorChoice::Auto;
        } else if (*color == "always") {
            options.color = ColorChoice::Always;
        } else if (*color == "never") {
            options.color = ColorChoice::Never;
        } else {
            return ParseError{"argument for --color must be auto, always, or never (was " +
                              text::lossy_utf8(*color) + ")"};
        }
    }

    // --format takes precedence over -q/--quiet: "-q --format pretty" yields Pretty, and -q alone
    // yields Terse.
    if (const auto format = value(Id::Format)) {
        if (*format == "pretty") {
            options.format = OutputFormat::Pretty;
        } else if (*format == "terse") {
            options.format = OutputFormat::Terse;
        } else if (*format == "json" || *format == "junit") {
            // This branch is reached only for the two exact ASCII names, so the value is quoted
            // without lossy_utf8.
            return ParseError{experimental("the format '" + *format + "'")};
        } else {
            return ParseError{"argument for --format must be pretty, terse, json or junit (was " +
                              text::lossy_utf8(*format) + ")"};
        }
    } else if (present(Id::Quiet)) {
        options.format = OutputFormat::Terse;
    }
    return options;
}

/// `text` broken into lines of at most `width` columns at spaces, the lines
/// after the first indented to `column`.
std::string wrap(std::string_view text, std::size_t column, std::size_t width) {
    // line tracks the current column, and line == column means nothing has been placed on the line
    // yet. The first word on a line is always placed, even when it is longer than the width.
    // Example at column 34, width 80: when line is 74, a 6-letter word needs 74 + 1 + 6 = 81 > 80,
    // so it starts a new line indented to 34. Consecutive spaces yield empty words, each adding a
    // single space.
    std::string out;
    std::size_t line = column;
    while (!text.empty()) {
        const std::size_t space = text.find(' ');
        const std::string_view word = text.substr(0, space);
        text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
        if (line > column && line + 1 + word.size() > width) {
            out += "\n";
            out.append(column, ' ');
            line = column;
        } else if (line > column) {
            out += ' ';
            ++line;
        }
        out += word;
        line += word.size();
    }
    return out;
}

}  // namespace

// Errors from scan take precedence over every check in interpret.
ParseResult parse_options(std::span<const std::string_view> args) {
    Occurrences seen;
    std::vector<std::string> filters;
    if (auto error = scan(args, seen, filters)) {
        return *std::move(error);
    }
    return interpret(seen, std::move(filters));
}

ParseResult parse_options(std::span<const std::string> args) {
    // The views point into the strings of args, which outlive this call.
    const std::vector<std::string_view> views(args.begin(), args.end());
    return parse_options(std::span<const std::string_view>(views));
}

std::string usage_text(std::string_view program) {
    std::string out = "Usage: " + std::string(program) + " [OPTIONS] [FILTERS...]\n\nOptions:\n";
    constexpr std::size_t kDescriptionColumn = 34;
    constexpr std::size_t kWidth = 80;
    for (const Spec& spec : kSpecs) {
        if (!spec.listed) {
            continue;
        }
        // Entries are four spaces, then "-x" or two spaces, then ", --long" or "  --long", then
        // the value name. Example: "--test-threads n_threads" is 32 columns wide and is padded to
        // 34.
        std::string entry = "    ";
        entry += spec.short_name != 0 ? std::string("-") + spec.short_name : "  ";
        if (!spec.long_name.empty()) {
            entry += spec.short_name != 0 ? ", --" : "  --";
            entry += spec.long_name;
        }
        if (!spec.value_name.empty()) {
            entry += " ";
            entry += spec.value_name;
        }
        // The entry must leave at least two spaces before the description column; otherwise the
        // description starts on the next line. Example: the --format entry is 40 wide, so its
        // description goes below it, indented to 34.
        if (entry.size() + 2 > kDescriptionColumn) {
            entry += "\n";
            entry.append(kDescriptionColumn, ' ');
        } else {
            entry.append(kDescriptionColumn - entry.size(), ' ');
        }
        out += entry;
        out += wrap(spec.description, kDescriptionColumn, kWidth);
        out += "\n";
    }
    out += R"(
Filters: a check runs when its name contains at least one FILTER (with --exact:
when its name equals one); with no FILTER every check is selected. --skip then
drops the checks it matches. An argument "--" ends the options: everything after
it is a filter.

Order: checks start in the order they are registered, each on a thread of its
own, as many at once as there are processors (or as --test-threads, else the
environment variable QUARNEL_TEST_THREADS, says). Results are reported as checks
finish. Use --test-threads 1 to run them one after the other.

Output: what a check prints is captured and shown only when it fails (and, with
--show-output, when it passes). --no-capture, or QUARNEL_TEST_NOCAPTURE set to
any value other than "0", prints it straight away instead.

Exit status: 0 when no check failed, 101 when a check failed or the command line
was wrong.
)";
    return out;
}

}  // namespace runner
