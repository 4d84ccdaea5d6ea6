// The check runner as a process: the fixture executable (fixtures/runner_fixture.cpp)
// run with command lines and environments, its standard output, standard error
// and exit status compared.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "process.hpp"

namespace {

using quarnel_test::digits_as_hash;
using quarnel_test::EnvChanges;
using quarnel_test::Outcome;
using quarnel_test::run_process;
using quarnel_test::without_time;

// The path is fixed at build time from QUARNEL_BIN_DIR. HelpPrintsUsage expects this exact string
// in the usage line, so the fixture must be launched by it.
const std::string kFixture = QUARNEL_BIN_DIR "/runner_fixture";

// Runs the fixture with RUNNER_FIXTURE naming which set of checks it registers. changes is taken
// by value, so the caller's map is left untouched.
Outcome fixture(const std::string& registry, const std::vector<std::string>& args,
                EnvChanges changes = {}) {
    // This is set after the caller's changes are copied, so the registry argument always overrides
    // any RUNNER_FIXTURE the caller supplied.
    changes["RUNNER_FIXTURE"] = registry;
    return run_process(kFixture, args, std::move(changes));
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The search resumes one character past each match rather than past its end, so overlapping
// matches are counted: count("aaa", "aa") is 2.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++found;
    }
    return found;
}

// ---- default run and selection -----------------------------------------------------------------

TEST(RunnerProcess, PlainRunOfPassingChecks) {
    // With no arguments, all four checks of the passing registry run.
    const Outcome outcome = fixture("passing", {});
    EXPECT_EQ(outcome.status, 0);
    // rfind(text, 0) == 0 is a starts-with test. The output must open with an empty line and then
    // the running line.
    EXPECT_EQ(outcome.out.rfind("\nrunning 4 tests\n", 0), 0u) << outcome.out;
    for (const char* name : {"all_parse", "common::tests::classify", "common::tests::lookup",
                             "common::tests::sorted"}) {
        EXPECT_TRUE(contains(outcome.out, "test " + std::string(name) + " ... ok\n")) << name;
    }
    // The expected text writes T where the elapsed time stands, which is what without_time leaves
    // in its place.
    EXPECT_TRUE(contains(without_time(outcome.out),
                         "\n\ntest result: ok. 4 passed; 0 failed; 0 ignored; 0 measured; 0 "
                         "filtered out; finished in T\n\n"));
    // Standard output of passing checks is captured and hidden by default.
    EXPECT_FALSE(contains(outcome.out, "says hello"));
    EXPECT_EQ(outcome.err, "");
}

// Each row holds a registry, arguments, the expected running line and the summary counts. With the
// passing registry's four checks, "lookup" is a substring filter and keeps only
// common::tests::lookup, giving 3 filtered out. "--exact lookup" matches nothing because names are
// full paths. "--bench" runs nothing and marks all 4 ignored. The mixed registry has five checks,
// so --ignored keeps its single ignored check and filters out 4. The "--" row shows that a later
// argument is taken as a filter.
TEST(RunnerProcess, FiltersSkipsAndIgnoredSelection) {
    const struct {
        std::string registry;
        std::vector<std::string> args;
        std::string running;
        std::string summary;
    } cases[] = {
        {"passing",
         {"lookup"},
         "running 1 test",
         "ok. 1 passed; 0 failed; 0 ignored; 0 measured; 3 filtered out"},
        {"passing",
         {"--exact", "lookup"},
         "running 0 tests",
         "ok. 0 passed; 0 failed; 0 ignored; 0 measured; 4 filtered out"},
        {"passing",
         {"--exact", "common::tests::lookup"},
         "running 1 test",
         "ok. 1 passed; 0 failed; 0 ignored; 0 measured; 3 filtered out"},
        {"passing",
         {"--skip", "common"},
         "running 1 test",
         "ok. 1 passed; 0 failed; 0 ignored; 0 measured; 3 filtered out"},
        {"passing",
         {"--skip=lookup", "--skip", "sorted", "common"},
         "running 1 test",
         "ok. 1 passed; 0 failed; 0 ignored; 0 measured; 3 filtered out"},
        {"passing",
         {"--ignored"},
         "running 0 tests",
         "ok. 0 passed; 0 failed; 0 ignored; 0 measured; 4 filtered out"},
        {"passing",
         {"--bench"},
         "running 4 tests",
         "ok. 0 passed; 0 failed; 4 ignored; 0 measured; 0 filtered out"},
        {"passing",
         {"--bench", "--test"},
         "running 4 tests",
         "ok. 4 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out"},
        {"mixed",
         {"--ignored"},
         "running 1 test",
         "ok. 1 passed; 0 failed; 0 ignored; 0 measured; 4 filtered out"},
        {"mixed",
         {"--include-ignored", "beta"},
         "running 2 tests",
         "ok. 2 passed; 0 failed; 0 ignored; 0 measured; 3 filtered out"},
        {"mixed",
         {"beta"},
         "running 2 tests",
         "ok. 1 passed; 0 failed; 1 ignored; 0 measured; 3 filtered out"},
        {"mixed",
         {"--", "alpha::passes"},
         "running 1 test",
         "ok. 1 passed; 0 failed; 0 ignored; 0 measured; 4 filtered out"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.registry + " " + testing::PrintToString(entry.args));
        const Outcome outcome = fixture(entry.registry, entry.args);
        EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
        EXPECT_EQ(outcome.out.rfind("\n" + entry.running + "\n", 0), 0u) << outcome.out;
        EXPECT_TRUE(contains(without_time(outcome.out),
                             "\ntest result: " + entry.summary + "; finished in T\n\n"))
            << outcome.out;
    }
    // A separate run checks the reason text that follows an ignored check's name.
    const Outcome ignored = fixture("mixed", {"beta", "--test-threads=1"});
    EXPECT_TRUE(contains(ignored.out, "test beta::ignored ... ignored, needs a network\n"));
}

// A full listing ends with a blank line and the totals. -q with a filter prints only the matching
// names and no totals. A filter matching nothing prints just the totals line.
TEST(RunnerProcess, ListMode) {
    const Outcome pretty = fixture("passing", {"--list"});
    EXPECT_EQ(pretty.status, 0);
    EXPECT_EQ(pretty.out,
              "all_parse: test\ncommon::tests::classify: test\ncommon::tests::lookup: test\n"
              "common::tests::sorted: test\n\n4 tests, 0 benchmarks\n");
    const Outcome terse = fixture("passing", {"--list", "-q", "common::tests::l"});
    EXPECT_EQ(terse.status, 0);
    EXPECT_EQ(terse.out, "common::tests::lookup: test\n");
    const Outcome none = fixture("passing", {"--list", "nothing"});
    EXPECT_EQ(none.out, "0 tests, 0 benchmarks\n");
}

// ---- failures ----------------------------------------------------------------------------------

TEST(RunnerProcess, FailingChecksAreReportedAndTheOthersStillRun) {
    // Failing checks make the process exit with 101, and the other checks still run and report.
    const Outcome outcome = fixture("mixed", {});
    EXPECT_EQ(outcome.status, 101);
    const std::string out = without_time(outcome.out);
    EXPECT_TRUE(contains(out, "test alpha::fails ... FAILED\n"));
    EXPECT_TRUE(contains(out, "test gamma::fails_too ... FAILED\n"));
    EXPECT_TRUE(contains(out, "test alpha::passes ... ok\n"));
    EXPECT_TRUE(contains(out, "test beta::ignored ... ignored, needs a network\n"));
    // The thread number 7 and position 1:1 only stand for numbers, because both sides pass through
    // digits_as_hash before comparison.
    const std::string report =
        "---- alpha::fails stdout ----\nbefore failing\n\nthread 'alpha::fails' (7) "
        "panicked at crates/quarnel-dat/unittests/fixtures/runner_fixture.cpp:1:1:\n"
        "assertion `left == right` failed: arithmetic\n  left: 2\n right: 3\n";
    EXPECT_TRUE(contains(digits_as_hash(out), digits_as_hash(report))) << out;
    EXPECT_TRUE(contains(out, "gamma gave up\n"));
    // beta::prints_invalid_utf8 passes, so its output stays hidden without --show-output.
    EXPECT_TRUE(contains(out, "---- beta::prints_invalid_utf8 stdout ----") == false);
    // The summary covers all five mixed checks: 2 passed, 2 failed and 1 ignored, with the failed
    // names listed under failures.
    EXPECT_TRUE(contains(out,
                         "\nfailures:\n    alpha::fails\n    gamma::fails_too\n\ntest "
                         "result: FAILED. 2 passed; 2 failed; 1 ignored; 0 measured; 0 "
                         "filtered out; finished in T\n\n"))
        << out;
    // One hint per process, after the first failure report only.
    EXPECT_EQ(count(out, "note: for a backtrace, run this program under gdb"), 1u) << out;
}

// --show-output adds a successes section holding the captured output of passing checks. Only
// all_parse prints anything, followed by the names of every passing check.
TEST(RunnerProcess, ShowOutputShowsPassedChecksOutput) {
    const Outcome outcome = fixture("passing", {"--show-output"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(
        contains(outcome.out,
                 "\nsuccesses:\n\n---- all_parse stdout ----\nall_parse says hello\n\n"
                 "\nsuccesses:\n    all_parse\n    common::tests::classify\n"
                 "    common::tests::lookup\n    common::tests::sorted\n\ntest result: ok."))
        << outcome.out;
    // The invalid byte is shown as U+FFFD, whose UTF-8 encoding is EF BF BD.
    const Outcome lossy = fixture("mixed", {"--show-output", "beta::prints"});
    EXPECT_TRUE(contains(lossy.out,
                         "---- beta::prints_invalid_utf8 stdout ----\nbad \xEF\xBF\xBD "
                         "byte\n\n"))
        << lossy.out;
}

// ---- formats, capture, colour, log -------------------------------------------------------------

TEST(RunnerProcess, TerseFormatWraps) {
    // Both spellings of the terse format are run with one worker.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"-q", "--test-threads", "1"}, {"--format=terse", "--test-threads=1"}}) {
        const Outcome outcome = fixture("many", args);
        EXPECT_EQ(outcome.status, 101);
        // many_000 to many_089 fill 87 dots, then the " 87/100" counter ends that line, and 3 more
        // dots follow. The failure of many_090 closes that partial line with "90/100" before its
        // own FAILED line. The remaining 9 checks add 9 dots.
        const std::string expected = "\nrunning 100 tests\n" + std::string(87, '.') +
                                     " 87/100\n... 90/100\nmany_090 --- FAILED\n" +
                                     std::string(9, '.') + "\nfailures:\n";
        EXPECT_EQ(outcome.out.substr(0, expected.size()), expected) << outcome.out;
    }
    // Without a failure, a line is finished only after every 87th result.
    const Outcome skipping = fixture("many", {"-q", "--skip", "many_090"});
    EXPECT_EQ(skipping.status, 0);
    const std::string expected = "\nrunning 99 tests\n" + std::string(87, '.') + " 87/99\n" +
                                 std::string(12, '.') + "\ntest result: ok.";
    EXPECT_EQ(skipping.out.substr(0, expected.size()), expected) << skipping.out;
}

// With no capture and one worker, the check's own output lands between "test all_parse ... " and
// "ok".
TEST(RunnerProcess, NoCaptureWithOneWorkerPrintsBetweenPrefixAndResult) {
    const Outcome by_option = fixture("passing", {"--test-threads", "1", "--no-capture"});
    EXPECT_EQ(by_option.status, 0);
    EXPECT_TRUE(contains(by_option.out, "\ntest all_parse ... all_parse says hello\nok\n"))
        << by_option.out;
    // QUARNEL_TEST_NOCAPTURE=1 has the same effect as the option, while the value 0 keeps capture
    // on.
    const Outcome by_variable =
        fixture("passing", {"--test-threads=1"}, {{"QUARNEL_TEST_NOCAPTURE", "1"}});
    EXPECT_TRUE(contains(by_variable.out, "\ntest all_parse ... all_parse says hello\nok\n"));
    const Outcome zero =
        fixture("passing", {"--test-threads=1"}, {{"QUARNEL_TEST_NOCAPTURE", "0"}});
    EXPECT_FALSE(contains(zero.out, "says hello"));
    // The --nocapture spelling is also accepted, and here the worker count of one comes from
    // QUARNEL_TEST_THREADS.
    const Outcome one_worker_by_variable =
        fixture("passing", {"--nocapture"}, {{"QUARNEL_TEST_THREADS", "1"}});
    EXPECT_TRUE(
        contains(one_worker_by_variable.out, "\ntest all_parse ... all_parse says hello\nok\n"));
}

TEST(RunnerProcess, ColourOnRequestOnly) {
    // --color always wraps each result in ANSI colour codes: green for ok, red for FAILED and
    // yellow for ignored, each closed by a reset.
    const Outcome always = fixture("mixed", {"--color", "always"});
    EXPECT_TRUE(contains(always.out, "\x1b[32mok\x1b[0m\n"));
    EXPECT_TRUE(contains(always.out, "\x1b[31mFAILED\x1b[0m\n"));
    EXPECT_TRUE(contains(always.out, "\x1b[33mignored, needs a network\x1b[0m\n"));
    // Standard output is a pipe here, so auto means no colour.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{}, {"--color=auto"}, {"--color=never"}}) {
        EXPECT_FALSE(contains(fixture("mixed", args).out, "\x1b[")) << testing::PrintToString(args);
    }
}

TEST(RunnerProcess, LogFile) {
    // The directory is named after the process id so that separate runs do not share a log file.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("runner-e2e-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string log = (dir / "run.log").string();
    const Outcome outcome = fixture("mixed", {"--logfile", log, "--test-threads=1"});
    EXPECT_EQ(outcome.status, 101);
    // Here the output opens with the deprecation warning, and no empty line precedes the running
    // line.
    EXPECT_EQ(outcome.out.rfind("warning: `--logfile` is deprecated\nrunning 5 tests\n", 0), 0u);
    std::string contents;
    // The file is read in binary so line ends compare byte for byte. If it cannot be opened,
    // contents stays empty and the comparison below fails.
    if (std::FILE* file = std::fopen(log.c_str(), "rb")) {
        char buffer[1024];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
            contents.append(buffer, got);
        }
        std::fclose(file);
    }
    // The log holds one line per check, with its result and name, for all five mixed checks.
    EXPECT_EQ(contents,
              "failed alpha::fails\nok alpha::passes\nignored beta::ignored\n"
              "ok beta::prints_invalid_utf8\nfailed gamma::fails_too\n");
    std::filesystem::remove_all(dir);
}

// ---- command line ------------------------------------------------------------------------------

TEST(RunnerProcess, HelpPrintsUsage) {
    // The usage line names the program as it was invoked, which is why kFixture appears in it.
    const Outcome outcome = fixture("passing", {"--help"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out.rfind("Usage: " + kFixture + " [OPTIONS] [FILTERS...]\n\nOptions:\n", 0),
              0u)
        << outcome.out;
    EXPECT_EQ(outcome.err, "");
}

// Every bad command line prints nothing on standard output, exactly one error line on standard
// error, and exits with 101.
TEST(RunnerProcess, BadCommandLinesEndWithStatus101) {
    const struct {
        std::vector<std::string> args;
        EnvChanges env;
        std::string err;
    } cases[] = {
        {{"--test-threads", "0"}, {}, "error: argument for --test-threads must not be 0\n"},
        {{"--color", "sometimes"},
         {},
         "error: argument for --color must be auto, always, or never (was sometimes)\n"},
        {{"--frobnicate"}, {}, "error: Unrecognized option: 'frobnicate'\n"},
        {{"--skip"}, {}, "error: Argument to option 'skip' missing\n"},
        {{"--list=1"}, {}, "error: Option 'list' does not take an argument\n"},
        {{"-q", "-q"}, {}, "error: Option 'quiet' given more than once\n"},
        {{"--ignored", "--include-ignored"},
         {},
         "error: the options --include-ignored and --ignored are mutually exclusive\n"},
        {{"--format", "json"},
         {},
         "error: the format 'json' needs experimental features, which this runner does not "
         "offer\n"},
        {{"--shuffle"},
         {},
         "error: the option '--shuffle' needs experimental features, which this runner does not "
         "offer\n"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(testing::PrintToString(entry.args));
        const Outcome outcome = fixture("passing", entry.args, entry.env);
        EXPECT_EQ(outcome.status, 101);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, entry.err);
    }
    // An unparsable QUARNEL_TEST_THREADS produces a panic report from the main thread.
    // digits_as_hash lets the source line and column vary.
    const Outcome threads = fixture("passing", {}, {{"QUARNEL_TEST_THREADS", "many"}});
    EXPECT_EQ(threads.status, 101);
    EXPECT_EQ(threads.out, "");
    EXPECT_EQ(
        digits_as_hash(threads.err)
            .rfind("\nthread 'main' (#) panicked at crates/quarnel-dat/tests/runner/session.cpp:#:#:\n"
                   "QUARNEL_TEST_THREADS is `many`, but it should be a positive integer\nnote: ",
                   0),
        0u)
        << threads.err;
    // The raw text pins the main thread's number to 1, which the hashed comparison above cannot
    // check.
    EXPECT_EQ(threads.err.rfind("\nthread 'main' (1) panicked", 0), 0u);
}

TEST(RunnerProcess, ClosedStandardOutputGivesOneErrorLine) {
    EnvChanges changes;
    changes["RUNNER_FIXTURE"] = "passing";
    // The only difference from fixture() is the extra true argument to run_process. The expected
    // line is the runner's report of a write failing with EPIPE.
    const Outcome outcome = run_process(kFixture, {}, changes, true);
    EXPECT_EQ(outcome.status, 101);
    EXPECT_EQ(outcome.err,
              "error: failed to write to standard output: Broken pipe (os error 32)\n");
}

}  // namespace
