// The check runner as a process: what only a process shows. Exit statuses,
// which stream gets what, the program's own path, the real environment and
// terminal, a closed pipe, and the one backtrace hint per process. The report's
// texts are the in-process suite's (runner_run_test), the option parser's
// messages the parser's (runner_options_test).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.hpp"

namespace {

using quarnel_test::EnvChanges;
using quarnel_test::Outcome;
using quarnel_test::run_process;
using quarnel_test::without_time;

const std::string kFixture = QUARNEL_RUNNER_FIXTURE;

Outcome fixture(const std::string& registry, const std::vector<std::string>& args,
                EnvChanges changes = {}) {
    changes["RUNNER_FIXTURE"] = registry;
    return run_process(kFixture, args, std::move(changes));
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++found;
    }
    return found;
}

/// One line ending in a line end, starting with "error: ".
bool is_one_error_line(const std::string& text) {
    return text.starts_with("error: ") && text.find('\n') == text.size() - 1;
}

TEST(RunnerProcess, PassingRunReportsOnStandardOutputAndExitsWith0) {
    const Outcome outcome = fixture("passing", {});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(outcome.out.starts_with("\nrunning 4 tests\n")) << outcome.out;
    EXPECT_TRUE(without_time(outcome.out)
                    .ends_with("\ntest result: ok. 4 passed; 0 failed; 0 ignored; 0 measured; 0 "
                               "filtered out; finished in T\n\n"))
        << outcome.out;
    EXPECT_EQ(outcome.err, "");
}

TEST(RunnerProcess, FailingRunExitsWith101AndGivesTheBacktraceHintOnce) {
    const Outcome outcome = fixture("mixed", {});
    EXPECT_EQ(outcome.status, 101);
    // The failure reports are captured: they show in standard output's
    // failures section, nothing goes to standard error.
    EXPECT_TRUE(contains(outcome.out, "\nfailures:\n    alpha::fails\n    gamma::fails_too\n"))
        << outcome.out;
    EXPECT_EQ(outcome.err, "");
    // Two failure reports, one hint: the first report of the process has it.
    EXPECT_EQ(count(outcome.out, ") panicked at "), 2u) << outcome.out;
    EXPECT_EQ(count(outcome.out, "note: for a backtrace"), 1u) << outcome.out;
}

TEST(RunnerProcess, EnvironmentVariablesAndCaptureOffUseTheRealStreams) {
    // Capture off by option or by variable: a check's line lands on the real
    // standard output between its name and its result.
    const std::string between = "\ntest all_parse ... all_parse says hello\nok\n";
    const struct {
        std::vector<std::string> args;
        EnvChanges env;
    } cases[] = {
        {{"--test-threads", "1", "--no-capture"}, {}},
        {{"--test-threads=1"}, {{"QUARNEL_TEST_NOCAPTURE", "1"}}},
        // One worker from the variable.
        {{"--nocapture"}, {{"QUARNEL_TEST_THREADS", "1"}}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(testing::PrintToString(entry.args));
        const Outcome outcome = fixture("passing", entry.args, entry.env);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_TRUE(contains(outcome.out, between)) << outcome.out;
        EXPECT_EQ(outcome.err, "");
    }
}

TEST(RunnerProcess, AutomaticColourIsOffWhenStandardOutputIsAPipe) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{}, {"--color=auto"}}) {
        EXPECT_FALSE(contains(fixture("mixed", args).out, "\x1b[")) << testing::PrintToString(args);
    }
    EXPECT_TRUE(contains(fixture("mixed", {"--color", "always"}).out, "\x1b["));
}

TEST(RunnerProcess, HelpNamesTheProgramByItsPath) {
    const Outcome outcome = fixture("passing", {"--help"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(outcome.out.starts_with("Usage: " + kFixture + " [OPTIONS] [FILTERS...]\n"))
        << outcome.out;
    EXPECT_EQ(outcome.err, "");
}

TEST(RunnerProcess, WrongCommandLinesGiveOneErrorLineAndStatus101) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--test-threads", "0"}, {"--frobnicate"}, {"--shuffle"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        const Outcome outcome = fixture("passing", args);
        EXPECT_EQ(outcome.status, 101);
        EXPECT_EQ(outcome.out, "");
        EXPECT_TRUE(is_one_error_line(outcome.err)) << outcome.err;
    }
}

TEST(RunnerProcess, BadWorkerCountIsAFailureOfTheMainThreadNumberedOne) {
    const Outcome outcome = fixture("passing", {}, {{"QUARNEL_TEST_THREADS", "many"}});
    EXPECT_EQ(outcome.status, 101);
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(
        outcome.err.starts_with("\nthread 'main' (1) panicked at "
                                "crates/quarnel-dat/tests/runner/session.cpp:35:66:\n"))
        << outcome.err;
}

TEST(RunnerProcess, ClosedStandardOutputGivesOneErrorLineAndStatus101) {
    EnvChanges changes;
    changes["RUNNER_FIXTURE"] = "passing";
    const Outcome outcome = run_process(kFixture, {}, changes, true);
    // Not a death by SIGPIPE.
    EXPECT_EQ(outcome.status, 101);
    EXPECT_TRUE(is_one_error_line(outcome.err)) << outcome.err;
}

}  // namespace
