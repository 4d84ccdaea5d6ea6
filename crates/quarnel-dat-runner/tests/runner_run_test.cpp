// The run core, driven in process with injected streams, environment,
// processor count, thread creation and long-running threshold.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "runner/check.hpp"
#include "runner/options.hpp"
#include "runner/runner.hpp"
#include "runner/session.hpp"

namespace {

using namespace std::chrono_literals;
using runner::CheckDescriptor;
using runner::ShouldFail;

// ---- harness -----------------------------------------------------------------------------------

/// Everything a run touches outside itself, recorded or scripted.
class Harness {
  public:
    // Read through get_env. A name that is absent here counts as an unset variable.
    std::map<std::string, std::string> variables;
    // Four processors by default, so most runs below use several workers. std::nullopt models a
    // platform that cannot tell the count.
    std::optional<std::size_t> processors = 4;
    bool terminal = false;
    // Long enough that no long-running notice appears unless a case lowers it.
    std::chrono::steady_clock::duration long_running_after = 60s;
    /// Scripted thread creation; empty: real threads.
    std::function<int(std::size_t call)> thread_result;
    /// Standard output fails with EPIPE once this many writes succeeded.
    std::optional<std::size_t> out_fails_after;

    // The returned callbacks capture this, so the Harness must outlive every run that uses them.
    // Plain fields are copied at this call, so later changes to terminal or long_running_after do
    // not affect an environment already built.
    runner::RunEnvironment environment() {
        runner::RunEnvironment environment;
        // Workers write at the same time, so the mutex guards the buffer and the write count.
        // Writes return 0 or an errno value. Once out_fails_after successful writes have happened,
        // every later write fails, and a limit of 0 fails the very first write.
        environment.write_out = [this](std::string_view text) {
            const std::lock_guard lock(mutex_);
            if (out_fails_after && writes_ >= *out_fails_after) {
                return EPIPE;
            }
            ++writes_;
            out_.append(text);
            return 0;
        };
        environment.write_err = [this](std::string_view text) {
            const std::lock_guard lock(mutex_);
            err_.append(text);
            return 0;
        };
        // The variable name is turned into a std::string for the map lookup.
        environment.get_env = [this](const char* name) -> std::optional<std::string> {
            const auto found = variables.find(name);
            if (found == variables.end()) {
                return std::nullopt;
            }
            return found->second;
        };
        environment.available_parallelism = [this] { return processors; };
        // Call numbers count from 0 across all thread starts in the run. A nonzero scripted result
        // is returned as the error and no thread is created, so the runner sees a failed start.
        environment.start_thread = [this](std::thread& thread, std::function<void()> body) {
            const std::size_t call = thread_calls_++;
            if (thread_result) {
                if (const int error = thread_result(call); error != 0) {
                    return error;
                }
            }
            thread = std::thread(std::move(body));
            return 0;
        };
        environment.stdout_is_terminal = terminal;
        environment.long_running_after = long_running_after;
        return environment;
    }

    // Takes a copy under the lock, so a check body can read what has been written so far while the
    // run is still going.
    std::string out() {
        const std::lock_guard lock(mutex_);
        return out_;
    }
    std::string err() {
        const std::lock_guard lock(mutex_);
        return err_;
    }

  private:
    std::mutex mutex_;
    std::string out_;
    std::string err_;
    std::size_t writes_ = 0;
    std::atomic<std::size_t> thread_calls_{0};
};

/// The harness of the run in progress, for check bodies that look at it.
Harness* g_harness = nullptr;

// out and err are normalized for exact comparison. raw_out and raw_err keep the real thread
// numbers and the backtrace hint for the cases that need them.
struct Result {
    int status;
    std::string out;  ///< times and thread numbers replaced, the backtrace hint removed
    std::string err;
    std::string raw_out;
    std::string raw_err;
};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

/// `text` with the run time ("finished in 0.01s") and thread numbers
/// ("' (7) panicked at") made fixed, and the backtrace hint line removed.
std::string normalize(const std::string& text) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        // Replaces the run time only when digits and dots end in 's'. "finished in 0.01s\n"
        // becomes "finished in T\n". Otherwise nothing is replaced and the text is copied
        // character by character.
        if (text.compare(at, 12, "finished in ") == 0) {
            std::size_t end = at + 12;
            while (end < text.size() && (is_digit(text[end]) || text[end] == '.')) {
                ++end;
            }
            if (end < text.size() && text[end] == 's') {
                out += "finished in T";
                at = end + 1;
                continue;
            }
        }
        // Needs at least one digit between "' (" and ") panicked at". "' (7) panicked at" becomes
        // "' (N) panicked at".
        if (text.compare(at, 3, "' (") == 0) {
            std::size_t end = at + 3;
            while (end < text.size() && is_digit(text[end])) {
                ++end;
            }
            if (end > at + 3 && text.compare(end, 13, ") panicked at") == 0) {
                out += "' (N) panicked at";
                at = end + 13;
                continue;
            }
        }
        // Matches only at the start of a line, and drops the whole hint line with its newline, or
        // up to the end if no newline follows.
        if ((at == 0 || text[at - 1] == '\n') &&
            text.compare(at, 21, "note: for a backtrace") == 0) {
            const std::size_t end = text.find('\n', at);
            at = end == std::string::npos ? text.size() : end + 1;
            continue;
        }
        // Text that matches no pattern is copied one character at a time.
        out += text[at++];
    }
    return out;
}

/// `first`, then `rest`.
std::vector<std::string_view> prepend(std::string_view first,
                                      const std::vector<std::string_view>& rest) {
    std::vector<std::string_view> all;
    all.reserve(rest.size() + 1);
    all.push_back(first);
    for (const std::string_view arg : rest) {
        all.push_back(arg);
    }
    return all;
}

// Passes "prog" as the program path, which is why the usage text reads "Usage: prog". g_harness is
// set only for the length of this one run, so runs must not overlap. Output is read after the run
// returns, so it is complete.
Result run(Harness& harness, const std::vector<std::string_view>& command_line,
           const std::vector<CheckDescriptor>& registry) {
    const std::vector<std::string_view> args = prepend("prog", command_line);
    g_harness = &harness;
    const int status = runner::run(args, registry, harness.environment());
    g_harness = nullptr;
    const std::string out = harness.out();
    const std::string err = harness.err();
    return {status, normalize(out), normalize(err), out, err};
}

// For cases that need nothing scripted: a fresh Harness with its defaults.
Result run(std::vector<std::string_view> args, const std::vector<CheckDescriptor>& registry) {
    Harness harness;
    return run(harness, std::move(args), registry);
}

// Every check built here has the same source location. A failure that carries no location of its
// own is reported at src/sample.cpp:10:5, as the expectations below show.
CheckDescriptor check(std::string_view name, void (*body)()) {
    CheckDescriptor descriptor;
    descriptor.name = name;
    descriptor.source = {"src/sample.cpp", 10, 5, 10, 12};
    descriptor.body = body;
    return descriptor;
}

// The body fails, so an ignored check that is actually run, as with --ignored, shows as FAILED
// instead of passing silently.
CheckDescriptor ignored(std::string_view name, std::optional<std::string_view> message = {}) {
    CheckDescriptor descriptor = check(name, [] { runner::fail("an ignored check ran"); });
    descriptor.ignored = true;
    descriptor.ignore_message = message;
    return descriptor;
}

/// The lines of the report between the announcement and the closing sections.
std::vector<std::string> result_lines(const std::string& out) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        if (end == std::string::npos) {
            end = out.size();
        }
        const std::string line = out.substr(start, end - start);
        if (line.rfind("test ", 0) == 0 && line.rfind("test result: ", 0) != 0) {
            lines.push_back(line);
        }
        start = end + 1;
    }
    return lines;
}

// The search resumes one character after each match, so overlapping matches are counted too.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++found;
    }
    return found;
}

// Captured at namespace scope, so its line and column are those of this declaration. Failures
// raised with kBoomAt are reported here instead of at the check descriptor's source.
const std::source_location kBoomAt = std::source_location::current();
const std::string kBoomLocation =
    "crates/quarnel-dat-runner/tests/runner_run_test.cpp:" + std::to_string(kBoomAt.line()) + ":" +
    std::to_string(kBoomAt.column());

void passes() {}
// Reports the failure at kBoomAt, whose location kBoomLocation spells out.
void fails_boom() {
    runner::fail("boom", kBoomAt);
}
// Its captured line appears before the failure message in the failures section.
void says_then_fails() {
    runner::println("b says");
    runner::fail("boom", kBoomAt);
}
void prints_hello() {
    runner::println("hello");
}

// ---- pretty report -----------------------------------------------------------------------------

TEST(RunnerRun, PrettyReportWithSeveralWorkers) {
    const std::vector registry = {
        check("a::ok", passes),
        check("b::fails", says_then_fails),
        check("c::prints", prints_hello),
        ignored("d::ignored", "slow"),
        ignored("e::ignored"),
    };
    // With four workers the result lines can come in any order, so they are sorted before
    // comparison. The exit status for a run with a failure is 101.
    const Result result = run({}, registry);
    EXPECT_EQ(result.status, 101);
    EXPECT_EQ(result.out.rfind("\nrunning 5 tests\n", 0), 0u) << result.out;
    auto lines = result_lines(result.out);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "test a::ok ... ok",
                         "test b::fails ... FAILED",
                         "test c::prints ... ok",
                         "test d::ignored ... ignored, slow",
                         "test e::ignored ... ignored",
                     }));
    // Only the failing check's captured output is shown, followed by the failure message and a
    // list of failing names. The summary counts 2 passed, 1 failed and 2 ignored.
    const std::string closing =
        "\nfailures:\n\n---- b::fails stdout ----\nb says\n\nthread 'b::fails' (N) panicked at " +
        kBoomLocation +
        ":\nboom\n\n\nfailures:\n    b::fails\n\ntest result: FAILED. 2 passed; 1 failed; 2 "
        "ignored; 0 measured; 0 filtered out; finished in T\n\n";
    ASSERT_GE(result.out.size(), closing.size());
    EXPECT_EQ(result.out.substr(result.out.size() - closing.size()), closing);
    // The output captured from a passing check stays hidden without --show-output.
    EXPECT_EQ(result.out.find("hello"), std::string::npos);
    EXPECT_EQ(result.err, "");
}

// Check bodies record the output written so far, which shows what the runner wrote before the body
// started.
std::string g_seen_at_first;
std::string g_seen_at_second;

// With one worker, "test NAME ... " is written before the body runs and the result word only
// afterwards. Each body therefore sees its own name already written, with no result yet.
TEST(RunnerRun, OneWorkerWritesTheNameBeforeTheCheckRunsAndTheWordAfter) {
    const std::vector registry = {
        check("first", [] { g_seen_at_first = g_harness->out(); }),
        check("second", [] { g_seen_at_second = g_harness->out(); }),
    };
    const Result result = run({"--test-threads", "1"}, registry);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(g_seen_at_first, "\nrunning 2 tests\ntest first ... ");
    EXPECT_EQ(g_seen_at_second, "\nrunning 2 tests\ntest first ... ok\ntest second ... ");
    EXPECT_EQ(result.out,
              "\nrunning 2 tests\ntest first ... ok\ntest second ... ok\n\ntest result: ok. 2 "
              "passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in T\n\n");
}

// Without capture, a single worker's printed line falls between the check's name and its result
// word. Error-stream output goes to the real error stream instead.
TEST(RunnerRun, NoCaptureWithOneWorkerPrintsBetweenNameAndWord) {
    const std::vector registry = {check("talks", [] {
        runner::println("inside");
        runner::eprintln("to the error stream");
    })};
    const Result result = run({"--test-threads", "1", "--no-capture"}, registry);
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("\ntest talks ... inside\nok\n"), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "to the error stream\n");
}

// ---- capture -----------------------------------------------------------------------------------

std::mutex g_handshake_mutex;
std::condition_variable g_handshake;
int g_handshake_step = 0;

/// Waits until the other check has reached `step`; both must be running at once.
void await_step(int step) {
    // Waits at most 20 seconds. If the other check never gets there, the check fails instead of
    // hanging the whole suite.
    std::unique_lock lock(g_handshake_mutex);
    if (!g_handshake.wait_for(lock, 20s, [&] { return g_handshake_step >= step; })) {
        runner::fail("the other check never ran alongside");
    }
}
// The step is set under the lock and notified after the lock is released, so a waiter cannot miss
// it between its check and its wait.
void reach_step(int step) {
    {
        const std::lock_guard lock(g_handshake_mutex);
        g_handshake_step = step;
    }
    g_handshake.notify_all();
}

// The steps force the two checks to interleave on two workers: a prints, b prints and spawns a
// helper, then a prints again, then b writes to the error stream. Each check's section still holds
// only its own lines, including the helper's line and b's error-stream line. The step is reset
// first because the globals persist between tests.
TEST(RunnerRun, CaptureKeepsConcurrentChecksAndTheirThreadsApart) {
    g_handshake_step = 0;
    const std::vector registry = {
        check("a::first",
              [] {
                  runner::println("a one");
                  reach_step(1);
                  await_step(2);
                  runner::println("a two");
                  reach_step(3);
              }),
        check("b::second",
              [] {
                  await_step(1);
                  runner::println("b one");
                  auto helper = runner::spawn(
                      [](int n) { runner::println("b spawned " + std::to_string(n)); }, 7);
                  helper.join();
                  reach_step(2);
                  await_step(3);
                  runner::eprintln("b two");
              }),
    };
    Harness harness;
    // Two processors give two workers, which the handshake needs. With a single worker, the first
    // check would wait out its timeout.
    harness.processors = 2;
    const Result result = run(harness, {"--show-output"}, registry);
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_NE(result.out.find("---- a::first stdout ----\na one\na two\n\n"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("---- b::second stdout ----\nb one\nb spawned 7\nb two\n\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("\nsuccesses:\n    a::first\n    b::second\n"), std::string::npos);
}

// The successes section prints captured output only for passing checks that produced any. The name
// list that follows is sorted, so "quiet" comes before "talks" although it was registered after
// it.
TEST(RunnerRun, ShowOutputListsPassedChecksWithAndWithoutOutput) {
    const std::vector registry = {
        check("talks", prints_hello),
        check("quiet", passes),
        check("fails", fails_boom),
    };
    const Result result = run({"--show-output", "--test-threads=1"}, registry);
    const std::string expected =
        "\nsuccesses:\n\n---- talks stdout ----\nhello\n\n\nsuccesses:\n    quiet\n    talks\n"
        "\nfailures:\n\n---- fails stdout ----\n\nthread 'fails' (N) panicked at " +
        kBoomLocation + ":\nboom\n\n\nfailures:\n    fails\n";
    EXPECT_NE(result.out.find(expected), std::string::npos) << result.out;

    // Even when no passing check printed anything, the empty successes header is still written
    // before the name list.
    const Result silent = run({"--show-output"}, {check("quiet", passes)});
    EXPECT_NE(silent.out.find("ok\n\nsuccesses:\n\nsuccesses:\n    quiet\n\ntest result: ok."),
              std::string::npos)
        << silent.out;
}

// Bytes that are not valid UTF-8 in a failure message are each shown as the replacement sequence
// in the expected text.
TEST(RunnerRun, CapturedBytesThatAreNotUtf8ShowAsReplacementCharacters) {
    const Result result = run({}, {check("bytes", [] { runner::fail("bad \xFF\xC3 end"); })});
    EXPECT_NE(result.out.find(":\nbad \xEF\xBF\xBD\xEF\xBF\xBD end\n"), std::string::npos)
        << result.out;
}

// ---- failures ----------------------------------------------------------------------------------

TEST(RunnerRun, OtherExceptionsFailTheCheckAtItsDescriptorsSource) {
    const std::vector registry = {
        check("throws::runtime_error", [] { throw std::runtime_error("disk on fire"); }),
        check("throws::int", [] { throw 42; }),
        check("throws::text", [] { throw std::string("plain text"); }),
        check("still::runs", passes),
    };
    const Result result = run({"--test-threads", "1"}, registry);
    EXPECT_EQ(result.status, 101);
    EXPECT_NE(result.out.find("\nthread 'throws::runtime_error' (N) panicked at "
                              "src/sample.cpp:10:5:\ndisk on fire\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("panicked at src/sample.cpp:10:5:\nthe check threw an exception "
                              "of type `int`\n"),
              std::string::npos);
    EXPECT_NE(result.out.find("panicked at src/sample.cpp:10:5:\nplain text\n"), std::string::npos);
    EXPECT_NE(result.out.find("test still::runs ... ok\n"), std::string::npos);
    EXPECT_NE(result.out.find("test result: FAILED. 1 passed; 3 failed;"), std::string::npos);
}

// A failure on a helper thread from runner::spawn fails the check that spawned it. The report
// names the thread '<unnamed>' and uses the location passed to the failure.
TEST(RunnerRun, AFailureOnASpawnedThreadFailsTheCheck) {
    const std::vector registry = {check("helper::fails", [] {
        auto helper = runner::spawn([] { runner::fail("from the helper", kBoomAt); });
        helper.join();
    })};
    const Result result = run({}, registry);
    EXPECT_EQ(result.status, 101);
    EXPECT_NE(result.out.find("test helper::fails ... FAILED\n"), std::string::npos);
    EXPECT_NE(result.out.find("\nthread '<unnamed>' (N) panicked at " + kBoomLocation +
                              ":\nfrom the helper\n"),
              std::string::npos)
        << result.out;
}

// A null body fails the check with its own message, unless no_run is set. A no_run check reports
// ok without running.
TEST(RunnerRun, ACheckWithoutABodyFailsUnlessItIsNotMeantToRun) {
    CheckDescriptor missing = check("no::body", nullptr);
    CheckDescriptor compile_only = check("compile::only", nullptr);
    compile_only.no_run = true;
    const Result result = run({"--test-threads", "1"}, {missing, compile_only});
    EXPECT_EQ(result.status, 101);
    EXPECT_NE(result.out.find("test no::body ... FAILED\ntest compile::only ... ok\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("panicked at src/sample.cpp:10:5:\nthe check has no body to run\n"),
              std::string::npos);
}

// The backtrace hint is shared across the whole process, so it appears at most once in total. A
// second run in the same process never shows it.
TEST(RunnerRun, BacktraceHintFollowsOnlyTheFirstFailureReportOfTheProcess) {
    const std::vector registry = {check("one", fails_boom), check("two", fails_boom)};
    const Result first = run({"--test-threads", "1"}, registry);
    const Result second = run({"--test-threads", "1"}, registry);
    // Earlier tests in this process may have used up the hint already.
    EXPECT_LE(count(first.raw_out + second.raw_out, "note: for a backtrace"), 1u);
    EXPECT_EQ(count(second.raw_out, "note: for a backtrace"), 0u);
}

// ---- expected failures -------------------------------------------------------------------------

TEST(RunnerRun, ExpectedFailureModes) {
    // One single-check run per mode: the result word expected for it and, when it fails, the note
    // the failures section must include.
    struct Case {
        const char* name;
        void (*body)();
        ShouldFail mode;
        std::string_view expected_message;
        const char* word;
        const char* note;  ///< in the failures section, or null
    };
    // With ShouldFail::Yes, any failure counts as ok. With YesWithMessage, the failure text must
    // contain expected_message, so "oo" matches "boom" and "fire" matches the exception's text. A
    // thrown int has no text, and a check that passes fails in either mode.
    const Case cases[] = {
        {"fails_as_expected", fails_boom, ShouldFail::Yes, "", "ok", nullptr},
        {"passes_unexpectedly", passes, ShouldFail::Yes, "", "FAILED",
         "note: test did not panic as expected\n"},
        {"fails_with_text", fails_boom, ShouldFail::YesWithMessage, "oo", "ok", nullptr},
        {"other_exception_with_text", [] { throw std::runtime_error("disk on fire"); },
         ShouldFail::YesWithMessage, "fire", "ok", nullptr},
        {"fails_with_other_text", fails_boom, ShouldFail::YesWithMessage, "bang", "FAILED",
         "note: panic did not contain expected string\n      panic message: `\"boom\"`,\n "
         "expected substring: `\"bang\"`\n"},
        {"throws_no_text", [] { throw 42; }, ShouldFail::YesWithMessage, "x", "FAILED",
         "note: expected panic with string value,\n found non-string value: the check threw "
         "an exception of type `int`\n     expected substring: `\"x\"`\n"},
        {"passes_without_text", passes, ShouldFail::YesWithMessage, "boom", "FAILED",
         "note: test did not panic as expected\n"},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        CheckDescriptor descriptor = check(entry.name, entry.body);
        descriptor.should_fail = entry.mode;
        descriptor.expected_message = entry.expected_message;
        const Result result = run({}, {descriptor});
        EXPECT_NE(result.out.find("test " + std::string(entry.name) + " ... " + entry.word + "\n"),
                  std::string::npos)
            << result.out;
        // Each run holds one check, so its status alone follows the result word: 0 for ok, 101
        // otherwise.
        EXPECT_EQ(result.status, std::string_view(entry.word) == "ok" ? 0 : 101);
        if (entry.note != nullptr) {
            EXPECT_NE(result.out.find(entry.note), std::string::npos) << result.out;
        }
    }
}

// ---- selection and listing ---------------------------------------------------------------------

const std::vector<CheckDescriptor>& selection_registry() {
    // A function-local static, built once and shared by every selection case.
    static const std::vector registry = {
        check("alpha::one", passes),
        check("alpha::two", passes),
        check("beta::one", passes),
        ignored("ignored::three"),
    };
    return registry;
}

// Filters select by substring, and a check matching any filter is kept. With --exact, filters and
// skips must equal the whole name, so "--skip alpha" then drops nothing. --ignored runs only
// ignored checks, whose bodies fail here. --bench alone reports every check as ignored. Everything
// left unselected counts as filtered out.
TEST(RunnerRun, SelectionByFiltersSkipsAndIgnoredHandling) {
    struct Case {
        std::vector<std::string_view> args;
        std::vector<std::string> lines;
        std::string summary;
    };
    const Case cases[] = {
        {{},
         {"test alpha::one ... ok", "test alpha::two ... ok", "test beta::one ... ok",
          "test ignored::three ... ignored"},
         "ok. 3 passed; 0 failed; 1 ignored; 0 measured; 0 filtered out"},
        {{"alpha"},
         {"test alpha::one ... ok", "test alpha::two ... ok"},
         "ok. 2 passed; 0 failed; 0 ignored; 0 measured; 2 filtered out"},
        {{"one", "two"},
         {"test alpha::one ... ok", "test alpha::two ... ok", "test beta::one ... ok"},
         "ok. 3 passed; 0 failed; 0 ignored; 0 measured; 1 filtered out"},
        {{"--exact", "one"}, {}, "ok. 0 passed; 0 failed; 0 ignored; 0 measured; 4 filtered out"},
        {{"--exact", "beta::one"},
         {"test beta::one ... ok"},
         "ok. 1 passed; 0 failed; 0 ignored; 0 measured; 3 filtered out"},
        {{"--skip", "alpha"},
         {"test beta::one ... ok", "test ignored::three ... ignored"},
         "ok. 1 passed; 0 failed; 1 ignored; 0 measured; 2 filtered out"},
        {{"--skip", "one", "--skip=two"},
         {"test ignored::three ... ignored"},
         "ok. 0 passed; 0 failed; 1 ignored; 0 measured; 3 filtered out"},
        {{"--exact", "--skip", "alpha", "--skip", "beta::one"},
         {"test alpha::one ... ok", "test alpha::two ... ok", "test ignored::three ... ignored"},
         "ok. 2 passed; 0 failed; 1 ignored; 0 measured; 1 filtered out"},
        {{"--ignored"},
         {"test ignored::three ... FAILED"},
         "FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 3 filtered out"},
        {{"--include-ignored", "three"},
         {"test ignored::three ... FAILED"},
         "FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 3 filtered out"},
        {{"--bench"},
         {"test alpha::one ... ignored", "test alpha::two ... ignored",
          "test beta::one ... ignored", "test ignored::three ... ignored"},
         "ok. 0 passed; 0 failed; 4 ignored; 0 measured; 0 filtered out"},
        {{"--bench", "--test", "beta"},
         {"test beta::one ... ok"},
         "ok. 1 passed; 0 failed; 0 ignored; 0 measured; 3 filtered out"},
        {{"--bench", "--test"},
         {"test alpha::one ... ok", "test alpha::two ... ok", "test beta::one ... ok",
          "test ignored::three ... ignored"},
         "ok. 3 passed; 0 failed; 1 ignored; 0 measured; 0 filtered out"},
        // Filters and skips together: the filters select, then the skips drop.
        {{"--skip=two", "--skip", "beta", "one"},
         {"test alpha::one ... ok"},
         "ok. 1 passed; 0 failed; 0 ignored; 0 measured; 3 filtered out"},
        {{"--", "alpha::two"},
         {"test alpha::two ... ok"},
         "ok. 1 passed; 0 failed; 0 ignored; 0 measured; 3 filtered out"},
    };
    for (const Case& entry : cases) {
        // Builds "--test-threads", "1" followed by the case's arguments. One worker keeps the
        // result lines in registration order for the exact comparison.
        const std::vector<std::string_view> args =
            prepend("--test-threads", prepend("1", entry.args));
        SCOPED_TRACE(testing::PrintToString(std::vector<std::string>(args.begin(), args.end())));
        const Result result = run(args, selection_registry());
        EXPECT_EQ(result_lines(result.out), entry.lines);
        EXPECT_NE(result.out.find("\ntest result: " + entry.summary + "; finished in T\n\n"),
                  std::string::npos)
            << result.out;
        // The announcement counts only the selected checks and says "test" for exactly one.
        EXPECT_EQ(result.out.rfind("\nrunning " + std::to_string(entry.lines.size()) +
                                       (entry.lines.size() == 1 ? " test\n" : " tests\n"),
                                   0),
                  0u);
        // A summary starting with "ok" means status 0. Otherwise the status is 101.
        EXPECT_EQ(result.status, entry.summary.rfind("ok", 0) == 0 ? 0 : 101);
    }
}

// Atomic because check bodies would run on worker threads if listing ran them.
std::atomic<bool> g_listed_check_ran{false};

// Listing prints "NAME: test" lines, then a blank line and the totals. With -q or the terse
// format, only the names are printed, so an empty selection prints nothing. Ignored checks are
// listed like the rest, and no body ever runs.
TEST(RunnerRun, ListModeListsWithoutRunning) {
    const std::vector registry = {
        check("alpha::one", [] { g_listed_check_ran = true; }),
        check("beta::one", [] { g_listed_check_ran = true; }),
        ignored("ignored::three"),
    };
    const struct {
        std::vector<std::string_view> args;
        std::string out;
    } cases[] = {
        {{"--list"},
         "alpha::one: test\nbeta::one: test\nignored::three: test\n\n3 tests, 0 benchmarks\n"},
        {{"--list", "beta"}, "beta::one: test\n\n1 test, 0 benchmarks\n"},
        {{"--list", "--exact", "beta"}, "0 tests, 0 benchmarks\n"},
        {{"--list", "--ignored"}, "ignored::three: test\n\n1 test, 0 benchmarks\n"},
        {{"--list", "-q"}, "alpha::one: test\nbeta::one: test\nignored::three: test\n"},
        {{"--list", "--format=terse", "zzz"}, ""},
    };
    for (const auto& entry : cases) {
        const Result result = run(entry.args, registry);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, entry.out);
        EXPECT_EQ(result.err, "");
    }
    EXPECT_FALSE(g_listed_check_ran);
}

// ---- terse -------------------------------------------------------------------------------------

TEST(RunnerRun, TerseFormatWrapsAfter87ResultsAndPutsFailuresOnTheirOwnLine) {
    // "100 + i" with its first digit dropped gives two-digit names. For i = 5, "105" becomes "05",
    // giving "t05"; the names run from t00 to t89.
    static std::vector<std::string> names;
    names.clear();
    for (int i = 0; i < 90; ++i) {
        names.push_back("t" + std::to_string(100 + i).substr(1));
    }
    std::vector<CheckDescriptor> registry;
    for (std::size_t i = 0; i < names.size(); ++i) {
        registry.push_back(check(names[i], i == 88 ? fails_boom : passes));
    }
    // The fourth check is ignored, so it prints 'i' as the fourth mark of the first line.
    registry[3].ignored = true;

    // A line wraps after 87 marks with " 87/90". The 88th mark starts a new line, and the failure
    // of t88 first closes that line with " 88/90". The failure then gets its own line, and the
    // last check's '.' follows.
    const Result result = run({"-q", "--test-threads", "1"}, registry);
    const std::string expected_head = "\nrunning 90 tests\n...i" + std::string(83, '.') +
                                      " 87/90\n. 88/90\nt88 --- FAILED\n.\nfailures:\n";
    EXPECT_EQ(result.out.substr(0, expected_head.size()), expected_head) << result.out;
    EXPECT_NE(result.out.find("\ntest result: FAILED. 88 passed; 1 failed; 1 ignored;"),
              std::string::npos);

    // Without a failure, the last line ends without a count.
    const Result passing = run({"-q", "--test-threads", "1", "--skip", "t88"}, registry);
    // 89 checks: 87 on the first line, then two marks and a bare newline with no count.
    EXPECT_EQ(passing.status, 0);
    const std::string expected_passing =
        "\nrunning 89 tests\n...i" + std::string(83, '.') + " 87/89\n..\ntest result: ok.";
    EXPECT_EQ(passing.out.substr(0, expected_passing.size()), expected_passing) << passing.out;

    // A failure at the start of a line needs no progress count first.
    const Result at_start = run({"--format", "terse", "--test-threads", "1"},
                                {check("x", fails_boom), check("y", passes)});
    // The failure comes first, so no count is written before it. The 32 characters cover exactly
    // the announcement, the failure line and the one '.' line.
    EXPECT_EQ(at_start.out.substr(0, 32), "\nrunning 2 tests\nx --- FAILED\n.\n");
}

// ---- long-running notice -----------------------------------------------------------------------

TEST(RunnerRun, LongRunningChecksAreAnnouncedOnceWithSeveralWorkers) {
    // Polls the harness output until a notice appears, failing after 20 seconds. It then stays
    // alive a little longer so that a second notice would have time to show.
    const std::vector registry = {check("slow", [] {
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        while (g_harness->out().find("has been running") == std::string::npos) {
            if (std::chrono::steady_clock::now() > give_up) {
                runner::fail("no notice came");
            }
            std::this_thread::sleep_for(1ms);
        }
        // Room for a second notice, which must not come.
        std::this_thread::sleep_for(20ms);
    })};
    Harness harness;
    harness.processors = 2;
    // A 1ms threshold is reported as "over 0 seconds", since the notice shows whole seconds.
    harness.long_running_after = 1ms;
    const Result result = run(harness, {}, registry);
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(count(result.out, "has been running"), 1u);
    EXPECT_NE(
        result.out.find("\ntest slow has been running for over 0 seconds\ntest slow ... ok\n"),
        std::string::npos)
        << result.out;
}

// With one processor there is a single worker, and even a threshold far shorter than the check
// gives no notice.
TEST(RunnerRun, NoLongRunningNoticeWithOneWorker) {
    Harness harness;
    harness.processors = 1;
    harness.long_running_after = 1ms;
    const Result result =
        run(harness, {}, {check("slow", [] { std::this_thread::sleep_for(20ms); })});
    EXPECT_EQ(count(result.out, "has been running"), 0u);
}

// ---- thread creation ---------------------------------------------------------------------------

std::vector<std::thread::id> g_ran_on;
std::mutex g_ran_on_mutex;

// EAGAIN on every thread start makes each check run on the calling thread, the one running this
// test. A failure there is reported under the check's name as thread 1. raw_out is searched
// because normalizing would hide that number.
TEST(RunnerRun, TemporaryThreadShortageRunsChecksOnTheMainThread) {
    g_ran_on.clear();
    const std::vector registry = {
        check("here::one",
              [] {
                  const std::lock_guard lock(g_ran_on_mutex);
                  g_ran_on.push_back(std::this_thread::get_id());
              }),
        check("here::fails", fails_boom),
    };
    Harness harness;
    harness.thread_result = [](std::size_t) { return EAGAIN; };
    const Result result = run(harness, {}, registry);
    EXPECT_EQ(result.status, 101);
    ASSERT_EQ(g_ran_on.size(), 1u);
    EXPECT_EQ(g_ran_on[0], std::this_thread::get_id());
    // Reported under the check's name, as the main thread (number 1).
    EXPECT_NE(result.raw_out.find("\nthread 'here::fails' (1) panicked at"), std::string::npos)
        << result.raw_out;
    EXPECT_NE(result.out.find("test result: FAILED. 1 passed; 1 failed;"), std::string::npos);
}

// EPERM is not treated as a shortage. The run stops, with a panic from thread 'main' on the error
// stream that carries the system's text and error number, and no summary is written.
TEST(RunnerRun, OtherThreadCreationErrorsStopTheRun) {
    Harness harness;
    // The first check gets a thread, the second cannot.
    harness.thread_result = [](std::size_t call) { return call == 0 ? 0 : EPERM; };
    harness.processors = 4;
    const Result result =
        run(harness, {}, {check("gets::a_thread", passes), check("gets::none", passes)});
    EXPECT_EQ(result.status, 101);
    EXPECT_NE(result.raw_err.find("\nthread 'main' (1) panicked at "
                                  "crates/quarnel-dat/tests/runner/running.cpp:246:68:\n"),
              std::string::npos)
        << result.raw_err;
    EXPECT_NE(result.err.find(":\nfailed to spawn thread to run test: Operation not permitted (os "
                              "error 1)\n"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.out.find("test result"), std::string::npos);
}

// ---- environment -------------------------------------------------------------------------------

TEST(RunnerRun, InvalidWorkerCountVariableStopsTheRun) {
    // An empty value, zero, a sign alone, a negative number or a fraction stops the run before
    // anything is announced. The panic message quotes the value between backticks.
    for (const char* value : {"abc", "0", "", "-1", "+", "1.5"}) {
        SCOPED_TRACE(value);
        Harness harness;
        harness.variables["QUARNEL_TEST_THREADS"] = value;
        const Result result = run(harness, {}, {check("never", passes)});
        EXPECT_EQ(result.status, 101);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.raw_err.find("\nthread 'main' (1) panicked at "
                                      "crates/quarnel-dat/tests/runner/session.cpp:35:66:\n"),
                  std::string::npos)
            << result.raw_err;
        EXPECT_NE(result.err.find(std::string(":\nQUARNEL_TEST_THREADS is `") + value +
                                  "`, but it should be a positive integer\n"),
                  std::string::npos)
            << result.err;
    }
    // The command line wins, and the variable is not read at all then.
    Harness harness;
    // With --test-threads given, the unparsable variable is never read, so the run succeeds.
    harness.variables["QUARNEL_TEST_THREADS"] = "abc";
    EXPECT_EQ(run(harness, {"--test-threads", "2"}, {check("runs", passes)}).status, 0);
}

// The recorded output tells one worker apart from several. Only one worker has written the check's
// name before the body runs.
TEST(RunnerRun, WorkerCountComesFromOptionThenVariableThenProcessors) {
    const std::vector registry = {check("first", [] { g_seen_at_first = g_harness->out(); })};
    const std::string one_worker = "\nrunning 1 test\ntest first ... ";
    const std::string several = "\nrunning 1 test\n";
    // The option wins over the variable, and the variable wins over the processor count. An
    // unknown processor count means one worker. "+3" is accepted in the variable.
    const struct {
        std::vector<std::string_view> args;
        std::optional<std::string> variable;
        std::optional<std::size_t> processors;
        std::string seen;
    } cases[] = {
        {{}, std::nullopt, 4, several},
        {{}, std::nullopt, 1, one_worker},
        {{}, std::nullopt, std::nullopt, one_worker},
        {{}, "1", 4, one_worker},
        {{}, "+3", 1, several},
        {{"--test-threads=1"}, "8", 8, one_worker},
        {{"--test-threads=2"}, "1", 1, several},
    };
    for (const auto& entry : cases) {
        Harness harness;
        harness.processors = entry.processors;
        if (entry.variable) {
            harness.variables["QUARNEL_TEST_THREADS"] = *entry.variable;
        }
        g_seen_at_first.clear();
        EXPECT_EQ(run(harness, entry.args, registry).status, 0);
        EXPECT_EQ(g_seen_at_first, entry.seen);
    }
}

// Unset, exactly "0" or a value that is not valid UTF-8 leaves capture on. Any other value,
// including the empty string and "00", turns it off.
TEST(RunnerRun, CaptureVariableTurnsCaptureOffUnlessZeroOrNotUtf8) {
    const std::vector registry = {check("talks", prints_hello)};
    const struct {
        std::optional<std::string> value;
        bool captured;
    } cases[] = {
        {std::nullopt, true}, {"0", true},    {"\xFF", true}, {"1", false},
        {"", false},          {"yes", false}, {"00", false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.value.value_or("<unset>"));
        Harness harness;
        if (entry.value) {
            harness.variables["QUARNEL_TEST_NOCAPTURE"] = *entry.value;
        }
        // --show-output makes captured output visible, so the same line shows either inline or in
        // its stdout section.
        const Result result = run(harness, {"--show-output", "--test-threads=1"}, registry);
        EXPECT_EQ(result.out.find("test talks ... hello\nok\n") != std::string::npos,
                  !entry.captured)
            << result.out;
        EXPECT_EQ(result.out.find("---- talks stdout ----\nhello\n") != std::string::npos,
                  entry.captured)
            << result.out;
    }
}

// ---- colour ------------------------------------------------------------------------------------

TEST(RunnerRun, ColourOnlyWhenAskedOrCapturingToATerminal) {
    // Colour uses ANSI SGR codes: green for ok, red for FAILED and yellow for ignored.
    const std::vector registry = {
        check("a", passes),
        check("b", fails_boom),
        ignored("c"),
    };
    const std::string green_ok = "\x1b[32mok\x1b[0m";
    // With no --color, colour follows the terminal only while capturing, so --no-capture turns it
    // off. --color=always forces it even without a terminal, and never turns it off.
    const struct {
        std::vector<std::string_view> args;
        bool terminal;
        bool coloured;
    } cases[] = {
        {{}, false, false},
        {{}, true, true},
        {{"--no-capture"}, true, false},
        {{"--color", "auto"}, true, true},
        {{"--color", "always"}, false, true},
        {{"--color=always", "--no-capture"}, false, true},
        {{"--color", "never"}, true, false},
    };
    for (const auto& entry : cases) {
        const std::vector<std::string_view> args = prepend("--test-threads=1", entry.args);
        SCOPED_TRACE(testing::PrintToString(std::vector<std::string>(args.begin(), args.end())));
        Harness harness;
        harness.terminal = entry.terminal;
        const Result result = run(harness, args, registry);
        if (entry.coloured) {
            EXPECT_NE(result.out.find("test a ... " + green_ok + "\n"), std::string::npos);
            EXPECT_NE(result.out.find("test b ... \x1b[31mFAILED\x1b[0m\n"), std::string::npos);
            EXPECT_NE(result.out.find("test c ... \x1b[33mignored\x1b[0m\n"), std::string::npos);
            EXPECT_NE(result.out.find("\ntest result: \x1b[31mFAILED\x1b[0m. 1 passed;"),
                      std::string::npos);
        } else {
            // Uncoloured output must contain no escape byte at all.
            EXPECT_EQ(result.out.find('\x1b'), std::string::npos) << result.out;
        }
    }
    Harness harness;
    // In terse output only the marks and the word FAILED are coloured. The progress count and the
    // check's name stay plain.
    const Result terse = run(harness, {"-q", "--color=always", "--test-threads=1"}, registry);
    EXPECT_NE(terse.out.find("\x1b[32m.\x1b[0m 1/3\nb --- \x1b[31mFAILED\x1b[0m\n\x1b[33mi\x1b[0m"),
              std::string::npos)
        << terse.out;
}

// ---- log file ----------------------------------------------------------------------------------

class TempDir {
  public:
    // mkdtemp replaces the X's in the buffer with a unique name and creates that directory.
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "runner-test-XXXXXX");
        path_ = ::mkdtemp(pattern.data());
    }
    // Removes the directory and everything in it when the object goes away.
    ~TempDir() { std::filesystem::remove_all(path_); }
    // Copying is not allowed, so the directory is removed only once.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// An empty string when the file cannot be opened. Otherwise the whole file, read in 4096-byte
// chunks.
std::string read_file(const std::string& path) {
    std::string contents;
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
            contents.append(buffer, got);
        }
        std::fclose(file);
    }
    return contents;
}

// ASSERT_NE in a void function returns from it early on failure, before anything is written.
void write_file(const std::string& path, std::string_view contents) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(contents.data(), 1, contents.size(), file);
    std::fclose(file);
}

// The log file is overwritten, not added to, and gets one "STATUS NAME" line per check in run
// order. Using the option writes a deprecation warning first, and no blank line then comes before
// the announcement.
TEST(RunnerRun, LogFileGetsOneLinePerFinishedCheck) {
    const TempDir dir;
    const std::string log = (dir.path() / "run.log").string();
    write_file(log, "old contents that must go\n");
    const std::vector registry = {
        check("a", passes),
        check("b", fails_boom),
        ignored("c", "later"),
    };
    const Result result = run({"--logfile", log, "--test-threads", "1"}, registry);
    EXPECT_EQ(result.status, 101);
    EXPECT_EQ(result.out.rfind("warning: `--logfile` is deprecated\nrunning 3 tests\n", 0), 0u)
        << result.out;
    EXPECT_EQ(read_file(log), "ok a\nfailed b\nignored c\n");

    // A path in a directory that does not exist makes the run stop with an error line on the error
    // stream before anything is announced.
    const std::string missing = (dir.path() / "no-such-dir" / "run.log").string();
    const Result bad = run({"--logfile=" + missing}, registry);
    EXPECT_EQ(bad.status, 101);
    EXPECT_EQ(bad.err, "error: cannot create the log file '" + missing +
                           "': No such file or directory (os error 2)\n");
    EXPECT_EQ(bad.out.find("running"), std::string::npos);
}

// ---- failing standard output -------------------------------------------------------------------

std::atomic<int> g_finished_checks{0};

// With out_fails_after set to 0, the first write to standard output fails. A plain run, --list,
// --help and a single worker all end with the same one error line and status 101.
TEST(RunnerRun, FailingStandardOutputEndsWithOneErrorLine) {
    const std::string expected_err =
        "error: failed to write to standard output: Broken pipe (os error 32)\n";
    for (const auto& args : std::vector<std::vector<std::string_view>>{
             {}, {"--list"}, {"--help"}, {"--test-threads=1"}}) {
        SCOPED_TRACE(args.empty() ? "" : std::string(args[0]));
        Harness harness;
        harness.out_fails_after = 0;
        const Result result = run(harness, args, {check("a", passes)});
        EXPECT_EQ(result.status, 101);
        EXPECT_EQ(result.err, expected_err);
    }
    // Failing in the middle of a run: the checks already running finish first.
    g_finished_checks = 0;
    std::vector<CheckDescriptor> registry;
    for (int i = 0; i < 6; ++i) {
        registry.push_back(check("slowish", [] {
            std::this_thread::sleep_for(5ms);
            ++g_finished_checks;
        }));
    }
    Harness harness;
    // Three workers and two successful writes: the checks already under way still finish, so at
    // least three complete. No summary is written.
    harness.processors = 3;
    harness.out_fails_after = 2;
    const Result result = run(harness, {}, registry);
    EXPECT_EQ(result.status, 101);
    EXPECT_EQ(result.err, expected_err);
    EXPECT_GE(g_finished_checks.load(), 3);
    EXPECT_EQ(result.out.find("test result"), std::string::npos);
}

// A parse failure makes the run write the parser's own message with "error: " in front on the
// error stream, and nothing runs. -h prints the usage text with status 0.
TEST(RunnerRun, CommandLineErrorsAndHelp) {
    const std::vector registry = {check("a", passes)};
    // The parser's message (its texts are the parser's suite's), on a line of
    // its own on standard error; nothing runs.
    const std::vector<std::string_view> wrong = {"--color", "sometimes"};
    // parse_options accepts a span of string_views too, the form the run receives.
    const auto parsed = runner::parse_options(std::span<const std::string_view>(wrong));
    ASSERT_TRUE(std::holds_alternative<runner::ParseError>(parsed));
    const Result bad = run(wrong, registry);
    EXPECT_EQ(bad.status, 101);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "error: " + std::get<runner::ParseError>(parsed).message + "\n");

    const Result help = run({"-h"}, registry);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: prog [OPTIONS] [FILTERS...]\n\nOptions:\n", 0), 0u);

    // No program path at all: a plain run.
    Harness harness;
    // An empty argument list, with not even a program path, still runs every check.
    EXPECT_EQ(runner::run({}, registry, harness.environment()), 0);
    EXPECT_NE(harness.out().find("test a ... ok"), std::string::npos);
}

}  // namespace
