// The check runner's command-line parser: every option in both value forms,
// filters, and every error message.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/options.hpp"

namespace {

using runner::ColorChoice;
using runner::Options;
using runner::OutputFormat;
using runner::ParseError;
using runner::RunIgnored;

// Views the caller's vector as a span of strings for the parser; the result holds either the
// parsed Options or a ParseError, and the cases below check which one with std::holds_alternative.
runner::ParseResult parse(const std::vector<std::string>& args) {
    return runner::parse_options(std::span<const std::string>(args));
}

// Brackets each argument so that empty values and spaces show in a failure trace. For example,
// {"--skip", ""} becomes "[--skip] [] ".
std::string describe(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& arg : args) {
        out += "[" + arg + "] ";
    }
    return out;
}

// A command line the parser must accept, paired with the changes that turn default-constructed
// Options into the result it should produce.
struct Accepted {
    std::vector<std::string> args;
    std::function<void(Options&)> expect;  ///< turns default options into the expected ones
};

// Built once, on the first call, as a function-local static. Each entry's lambda starts from
// default Options, so it sets only the fields the command line changes, and the empty command line
// changes nothing.
const std::vector<Accepted>& accepted_cases() {
    static const std::vector<Accepted> cases = {
        {{}, [](Options&) {}},
        {{"--include-ignored"}, [](Options& o) { o.run_ignored = RunIgnored::Yes; }},
        {{"--ignored"}, [](Options& o) { o.run_ignored = RunIgnored::Only; }},
        {{"--test"}, [](Options& o) { o.test = true; }},
        {{"--bench"}, [](Options& o) { o.bench = true; }},
        {{"--bench", "--test"},
         [](Options& o) {
             o.bench = true;
             o.test = true;
         }},
        {{"--list"}, [](Options& o) { o.list = true; }},
        {{"-h"}, [](Options& o) { o.help = true; }},
        {{"--help"}, [](Options& o) { o.help = true; }},
        // Help wins over everything the parser would refuse later.
        {{"--list", "--color=sometimes", "--shuffle", "-h"}, [](Options& o) { o.help = true; }},
        {{"-qh"}, [](Options& o) { o.help = true; }},
        {{"--logfile", "run.log"}, [](Options& o) { o.logfile = "run.log"; }},
        {{"--logfile=run.log"}, [](Options& o) { o.logfile = "run.log"; }},
        {{"--logfile="}, [](Options& o) { o.logfile = ""; }},
        {{"--logfile=a=b"}, [](Options& o) { o.logfile = "a=b"; }},
        {{"--no-capture"}, [](Options& o) { o.no_capture = true; }},
        {{"--nocapture"}, [](Options& o) { o.no_capture = true; }},
        {{"--nocapture", "--no-capture"}, [](Options& o) { o.no_capture = true; }},
        {{"--test-threads", "4"}, [](Options& o) { o.test_threads = 4; }},
        {{"--test-threads=16"}, [](Options& o) { o.test_threads = 16; }},
        {{"--test-threads=+7"}, [](Options& o) { o.test_threads = 7; }},
        {{"--test-threads", "18446744073709551615"},
         [](Options& o) { o.test_threads = 18446744073709551615ULL; }},
        {{"--skip", "a", "--skip=b", "--skip", ""},
         [](Options& o) {
             // Unlike every other option, --skip may repeat. Its values build up in command-line
             // order, whether given as a separate argument, with '=' or as an empty string.
             o.skip = {"a", "b", ""};
         }},
        // A value is taken as it stands, even when it looks like an option.
        {{"--skip", "--list"}, [](Options& o) { o.skip = {"--list"}; }},
        {{"-q"}, [](Options& o) { o.format = OutputFormat::Terse; }},
        {{"--quiet"}, [](Options& o) { o.format = OutputFormat::Terse; }},
        {{"-q", "--format", "pretty"}, [](Options& o) { o.format = OutputFormat::Pretty; }},
        {{"--exact"}, [](Options& o) { o.exact = true; }},
        {{"--color", "always"}, [](Options& o) { o.color = ColorChoice::Always; }},
        {{"--color=never"}, [](Options& o) { o.color = ColorChoice::Never; }},
        {{"--color=auto"}, [](Options& o) { o.color = ColorChoice::Auto; }},
        {{"--format", "terse"}, [](Options& o) { o.format = OutputFormat::Terse; }},
        {{"--format=pretty"}, [](Options& o) { o.format = OutputFormat::Pretty; }},
        {{"--show-output"}, [](Options& o) { o.show_output = true; }},
        {{"lookup"}, [](Options& o) { o.filters = {"lookup"}; }},
        {{"a", "--list", "b"},
         [](Options& o) {
             // Positional arguments become filters wherever they sit among the options, and they
             // keep their order.
             o.list = true;
             o.filters = {"a", "b"};
         }},
        {{"--", "--list", "-x", "--"},
         [](Options& o) {
             // After the first "--", every argument is a filter, including one that looks like an
             // option and a second "--".
             o.filters = {"--list", "-x", "--"};
         }},
        {{"-"}, [](Options& o) { o.filters = {"-"}; }},
        {{""}, [](Options& o) { o.filters = {""}; }},
        {{"--exact", "--skip=x", "-q", "--test-threads", "1", "--show-output", "name"},
         [](Options& o) {
             // Several options in one run, each in one of its forms, must all land in their own
             // fields without affecting each other.
             o.exact = true;
             o.skip = {"x"};
             o.format = OutputFormat::Terse;
             o.test_threads = 1;
             o.show_output = true;
             o.filters = {"name"};
         }},
    };
    return cases;
}

// For each accepted case, compares the parsed Options with the expected ones, which needs Options
// to support ==. The stream after ASSERT_TRUE is evaluated only when the assertion fails, so
// std::get<ParseError> runs only when the result really is an error. It then shows the parser's
// own message, and the fatal assertion ends the test.
TEST(RunnerOptions, AcceptsEveryOptionInBothValueForms) {
    for (const Accepted& entry : accepted_cases()) {
        SCOPED_TRACE(describe(entry.args));
        Options expected;
        entry.expect(expected);
        const auto result = parse(entry.args);
        ASSERT_TRUE(std::holds_alternative<Options>(result))
            << std::get<ParseError>(result).message;
        EXPECT_EQ(std::get<Options>(result), expected);
    }
}

// run_checks() is true unless --bench is given without --test. Benchmarks alone leave the ordinary
// checks unrun.
TEST(RunnerOptions, BenchAloneReportsChecksIgnored) {
    EXPECT_TRUE(std::get<Options>(parse({})).run_checks());
    EXPECT_FALSE(std::get<Options>(parse({"--bench"})).run_checks());
    EXPECT_TRUE(std::get<Options>(parse({"--bench", "--test"})).run_checks());
}

// A command line the parser must refuse, with the exact message it must give.
struct Refused {
    std::vector<std::string> args;
    std::string message;
};

// Names in the messages drop the leading dashes, so "---list" reports '-list'. Short options may
// be grouped, so "-qx" fails on 'x', and "-qZ" wants a value for Z. A duplicate is found across
// spellings, so "-q" then "--quiet" reports 'quiet'. Number errors wrap the integer parser's text.
// "0" and "+0" get their own message instead.
TEST(RunnerOptions, RefusesWithTheMessageOfEachCause) {
    const std::vector<Refused> cases = {
        {{"--frobnicate"}, "Unrecognized option: 'frobnicate'"},
        {{"--frobnicate=1"}, "Unrecognized option: 'frobnicate'"},
        {{"---list"}, "Unrecognized option: '-list'"},
        {{"--="}, "Unrecognized option: ''"},
        {{"-x"}, "Unrecognized option: 'x'"},
        {{"-qx"}, "Unrecognized option: 'x'"},
        {{"-q="}, "Unrecognized option: '='"},
        {{"-\xC3\xA9"}, "Unrecognized option: '\xC3\xA9'"},
        {{"-\xFF"}, "Unrecognized option: '\xEF\xBF\xBD'"},
        {{"--color"}, "Argument to option 'color' missing"},
        {{"--logfile"}, "Argument to option 'logfile' missing"},
        {{"--skip"}, "Argument to option 'skip' missing"},
        {{"--test-threads"}, "Argument to option 'test-threads' missing"},
        {{"--format"}, "Argument to option 'format' missing"},
        {{"--shuffle-seed"}, "Argument to option 'shuffle-seed' missing"},
        {{"-Z"}, "Argument to option 'Z' missing"},
        {{"-qZ"}, "Argument to option 'Z' missing"},
        {{"--list=yes"}, "Option 'list' does not take an argument"},
        {{"--help=1"}, "Option 'help' does not take an argument"},
        {{"--no-capture="}, "Option 'no-capture' does not take an argument"},
        {{"--list", "--list"}, "Option 'list' given more than once"},
        {{"-q", "--quiet"}, "Option 'quiet' given more than once"},
        {{"-h", "--help"}, "Option 'help' given more than once"},
        {{"--color=never", "--color", "always"}, "Option 'color' given more than once"},
        {{"--test-threads=1", "--test-threads=1"}, "Option 'test-threads' given more than once"},
        {{"-Zunstable-options", "-Z", "unstable-options"}, "Option 'Z' given more than once"},
        {{"--test-threads", "x"},
         "argument for --test-threads must be a number > 0 (error: invalid digit found in "
         "string)"},
        {{"--test-threads="},
         "argument for --test-threads must be a number > 0 (error: cannot parse integer from "
         "empty string)"},
        {{"--test-threads", "-1"},
         "argument for --test-threads must be a number > 0 (error: invalid digit found in "
         "string)"},
        {{"--test-threads", "+"},
         "argument for --test-threads must be a number > 0 (error: invalid digit found in "
         "string)"},
        {{"--test-threads", " 2"},
         "argument for --test-threads must be a number > 0 (error: invalid digit found in "
         "string)"},
        {{"--test-threads", "18446744073709551616"},
         "argument for --test-threads must be a number > 0 (error: number too large to fit in "
         "target type)"},
        {{"--test-threads", "0"}, "argument for --test-threads must not be 0"},
        {{"--test-threads=+0"}, "argument for --test-threads must not be 0"},
        {{"--color", "sometimes"},
         "argument for --color must be auto, always, or never (was sometimes)"},
        {{"--color="}, "argument for --color must be auto, always, or never (was )"},
        {{"--format", "xml"},
         "argument for --format must be pretty, terse, json or junit (was xml)"},
        {{"--ignored", "--include-ignored"},
         "the options --include-ignored and --ignored are mutually exclusive"},
        // The first problem found is the one reported: the grammar, then
        // duplicates, then the values.
        {{"--list", "--list", "--frobnicate"}, "Unrecognized option: 'frobnicate'"},
        {{"--color=bad", "--list", "--list"}, "Option 'list' given more than once"},
        {{"--help", "--frobnicate"}, "Unrecognized option: 'frobnicate'"},
        {{"--color=bad", "--ignored", "--include-ignored"},
         "the options --include-ignored and --ignored are mutually exclusive"},
    };
    // Every refusal is checked for the exact message text, not just for failure.
    for (const Refused& entry : cases) {
        SCOPED_TRACE(describe(entry.args));
        const auto result = parse(entry.args);
        // Stops this test at the first case the parser accepts, since std::get<ParseError> would
        // throw on a successful result.
        ASSERT_TRUE(std::holds_alternative<ParseError>(result));
        EXPECT_EQ(std::get<ParseError>(result).message, entry.message);
    }
}

// Options and formats that need experimental features are refused even though they parse. The
// message must name the option or format value and mention experimental features; the rest of its
// wording is not checked.
TEST(RunnerOptions, RefusesExperimentalOptionsAndFormatsByName) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"-Z", "unstable-options"}, "'-Z'"},
        {{"-Zunstable-options"}, "'-Z'"},
        {{"-Z", "anything"}, "'-Z'"},
        {{"--force-run-in-process"}, "'--force-run-in-process'"},
        {{"--exclude-should-panic"}, "'--exclude-should-panic'"},
        {{"--fail-fast"}, "'--fail-fast'"},
        {{"--report-time"}, "'--report-time'"},
        {{"--ensure-time"}, "'--ensure-time'"},
        {{"--shuffle"}, "'--shuffle'"},
        {{"--shuffle-seed", "5"}, "'--shuffle-seed'"},
        {{"--shuffle-seed=5"}, "'--shuffle-seed'"},
        {{"--format", "json"}, "'json'"},
        {{"--format=junit"}, "'junit'"},
        // Refused before any value is looked at.
        {{"--shuffle", "--test-threads=0"}, "'--shuffle'"},
    };
    // Each case pairs a command line with the text the refusal must name.
    for (const auto& [args, name] : cases) {
        SCOPED_TRACE(describe(args));
        const auto result = parse(args);
        ASSERT_TRUE(std::holds_alternative<ParseError>(result));
        const std::string& message = std::get<ParseError>(result).message;
        // Only a substring is checked, so the surrounding wording can change without breaking
        // these cases.
        EXPECT_NE(message.find(name), std::string::npos) << message;
        EXPECT_NE(message.find("needs experimental features"), std::string::npos) << message;
    }
}

// rfind(prefix, 0) == 0 is a prefix test: the usage text must begin with the usage line built from
// the given program path. Some entries end in a space so that the bare option is found, not just a
// longer option that starts the same way, such as "--test " against "--test-threads".
TEST(RunnerOptions, UsageTextListsEveryOptionButTheOldNoCaptureSpelling) {
    const std::string usage = runner::usage_text("/path/to/program");
    EXPECT_EQ(usage.rfind("Usage: /path/to/program [OPTIONS] [FILTERS...]\n\nOptions:\n", 0), 0u);
    for (const char* entry : {"--include-ignored",
                              "--ignored ",
                              "--test ",
                              "--bench",
                              "--list",
                              "-h, --help",
                              "--logfile PATH",
                              "--no-capture",
                              "--test-threads n_threads",
                              "--skip FILTER",
                              "-q, --quiet",
                              "--exact",
                              "--color auto|always|never",
                              "--format pretty|terse|json|junit",
                              "--show-output",
                              "-Z unstable-options",
                              "--force-run-in-process",
                              "--exclude-should-panic",
                              "--fail-fast",
                              "--report-time",
                              "--ensure-time",
                              "--shuffle ",
                              "--shuffle-seed SEED",
                              "QUARNEL_TEST_THREADS",
                              "QUARNEL_TEST_NOCAPTURE"}) {
        EXPECT_NE(usage.find(entry), std::string::npos) << entry;
    }
    // The older spelling "--nocapture" is accepted by the parser, as the accepted cases show, but
    // must not be advertised.
    EXPECT_EQ(usage.find("--nocapture"), std::string::npos);
    EXPECT_EQ(usage.back(), '\n');
    // Readable in an 80-column terminal (the first line carries the path).
    std::size_t start = usage.find('\n') + 1;
    // The usage text was just checked to end in '\n', so find always reaches a newline inside this
    // loop and end is never npos.
    while (start < usage.size()) {
        const std::size_t end = usage.find('\n', start);
        // The width is measured without the newline, so each line may hold exactly 80 characters.
        EXPECT_LE(end - start, 80u) << usage.substr(start, end - start);
        start = end + 1;
    }
}

}  // namespace
