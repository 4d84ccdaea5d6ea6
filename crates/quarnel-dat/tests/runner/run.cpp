// The run: select, announce, run the checks on worker threads, report each
// outcome as it arrives, close with the sections and the summary.

#include "runner/run.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "runner/check.hpp"
#include "runner/internal.hpp"
#include "runner/options.hpp"
#include "runner/text.hpp"

namespace runner {

// A single write may take fewer bytes than offered, so the loop advances past what was written.
// EINTR retries the same bytes. Any other error stops at once and returns its errno, and 0 means
// every byte went out.
int write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

namespace {

using Clock = std::chrono::steady_clock;

// Both are read through RunEnvironment::get_env. The threads variable matters only when no thread
// count is given as an option.
constexpr const char* kThreadsVariable = "QUARNEL_TEST_THREADS";
constexpr const char* kNoCaptureVariable = "QUARNEL_TEST_NOCAPTURE";

enum class Verdict : std::uint8_t { Ok, Failed, Ignored };

// `index` is the check's position in the run's selected list, not in the registry. `captured`
// holds the check's output, with any note from execute_check appended.
struct Outcome {
    std::size_t index = 0;
    Verdict verdict = Verdict::Ok;
    std::string captured;
};

/// Outcomes travel from the checks' threads to the main thread, in the order
/// the checks finish.
class OutcomeQueue {
  public:
    // The lock is released before notify_one, so the woken main thread does not block again on the
    // mutex the pusher still holds.
    void push(Outcome outcome) {
        {
            const std::lock_guard lock(mutex_);
            outcomes_.push_back(std::move(outcome));
        }
        ready_.notify_one();
    }

    Outcome pop() {
        std::unique_lock lock(mutex_);
        // The predicate guards against spurious wakeups. An outcome pushed before the wait starts
        // is seen at once.
        ready_.wait(lock, [&] { return !outcomes_.empty(); });
        return take();
    }

    std::optional<Outcome> pop_until(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        // Gives nullopt only if the deadline passes with the queue still empty. An outcome already
        // queued is taken even when the deadline is in the past.
        if (!ready_.wait_until(lock, deadline, [&] { return !outcomes_.empty(); })) {
            return std::nullopt;
        }
        return take();
    }

  private:
    // Callers hold the lock and have seen the queue non-empty.
    Outcome take() {
        Outcome outcome = std::move(outcomes_.front());
        outcomes_.pop_front();
        return outcome;
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Outcome> outcomes_;
};

/// The run's two streams, one writer at a time (checks with capture off
/// write through them from their own threads). Once standard output has
/// failed nothing more is written to it, and the run ends with the error.
class Streams {
  public:
    explicit Streams(const RunEnvironment& environment) : environment_(environment) {}

    // The first failing write is remembered. From then on nothing is written to standard output
    // and every call returns false, so one broken pipe yields exactly one error report.
    bool out(std::string_view text) {
        const std::lock_guard lock(mutex_);
        if (out_error_ == 0) {
            out_error_ = environment_.write_out(text);
        }
        return out_error_ == 0;
    }

    void err(std::string_view text) {
        const std::lock_guard lock(mutex_);
        // Standard error is the last resort; a failure there has no one to tell.
        (void)environment_.write_err(text);
    }

    // Locked because checks with capture off write through out() from their own threads while the
    // main thread polls this.
    int out_error() {
        const std::lock_guard lock(mutex_);
        return out_error_;
    }

  private:
    const RunEnvironment& environment_;
    std::mutex mutex_;
    int out_error_ = 0;
};

/// Where the sinks of checks with capture off send their text. A thread
/// that a check leaves running may print after the run has returned; from
/// then on its text goes to the process's own streams.
class Forwarder {
  public:
    explicit Forwarder(Streams& streams) : streams_(&streams) {}

    // After detach the text goes straight to the process descriptors. Errors and zero-byte writes
    // end the attempt quietly, since by then there is no run left to report to.
    void write(bool to_stderr, std::string_view text) {
        const std::lock_guard lock(mutex_);
        if (streams_ == nullptr) {
            const int fd = to_stderr ? STDERR_FILENO : STDOUT_FILENO;
            while (!text.empty()) {
                const ssize_t written = ::write(fd, text.data(), text.size());
                if (written < 0 && errno == EINTR) {
                    continue;
                }
                if (written <= 0) {
                    return;
                }
                text.remove_prefix(static_cast<std::size_t>(written));
            }
        } else if (to_stderr) {
            streams_->err(text);
        } else {
            (void)streams_->out(text);
        }
    }

    // Called from Run's destructor. Afterwards the Streams object may be gone, but late writers
    // still hold this Forwarder through their sinks' shared_ptr.
    void detach() {
        const std::lock_guard lock(mutex_);
        streams_ = nullptr;
    }

  private:
    std::mutex mutex_;
    Streams* streams_;
};

int report_write_failure(Streams& streams, int error) {
    streams.err("error: failed to write to standard output: " + text::os_error(error) + "\n");
    return kFailureStatus;
}

// Builds "file:line:column", e.g. "tests/a.cpp:12:5". A descriptor with no file name gives
// "<unknown>:0:0"-style text with its own numbers.
std::string descriptor_location(const CheckDescriptor& check) {
    const std::string file =
        check.source.file.empty() ? "<unknown>" : std::string(check.source.file);
    return file + ":" + std::to_string(check.source.start_line) + ":" +
           std::to_string(check.source.start_column);
}

// ---- selection ---------------------------------------------------------------------------------

struct Selected {
    const CheckDescriptor* check;
    bool ignored;
};

// Without exact, a filter matches as a substring, so "parse" selects
// "all_retail_dual_did_mappers_parse". With exact, the whole name must be equal.
bool matches(std::string_view name, std::string_view filter, bool exact) {
    return exact ? name == filter : name.find(filter) != std::string_view::npos;
}

// Filters work as "any of", and no filters admits every check. A skip match always wins over a
// filter. RunIgnored::Yes runs ignored checks as normal ones, while Only keeps just the ignored
// checks and runs them. The order stays that of the registry.
std::vector<Selected> select(std::span<const CheckDescriptor> registry, const Options& options) {
    std::vector<Selected> selected;
    for (const CheckDescriptor& check : registry) {
        const auto match = [&](const std::string& filter) {
            return matches(check.name, filter, options.exact);
        };
        if (!options.filters.empty() &&
            std::none_of(options.filters.begin(), options.filters.end(), match)) {
            continue;
        }
        if (std::any_of(options.skip.begin(), options.skip.end(), match)) {
            continue;
        }
        bool ignored = check.ignored;
        switch (options.run_ignored) {
            case RunIgnored::No:
                break;
            case RunIgnored::Yes:
                ignored = false;
                break;
            case RunIgnored::Only:
                if (!check.ignored) {
                    continue;
                }
                ignored = false;
                break;
        }
        selected.push_back({&check, ignored});
    }
    return selected;
}

// ---- reporting ---------------------------------------------------------------------------------

constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kReset = "\x1b[0m";

// The terse format ends its line with a progress count after 87 results.
constexpr std::size_t kTerseLine = 87;

// The counts come from record(). filtered_out is computed by run() and passed in.
struct Tally {
    std::size_t passed = 0;
    std::size_t failed = 0;
    std::size_t ignored = 0;
    std::size_t filtered_out = 0;
    /// Name and captured output, in completion order.
    std::vector<std::pair<std::string_view, std::string>> successes;
    std::vector<std::pair<std::string_view, std::string>> failures;
};

class Reporter {
  public:
    Reporter(Streams& streams, OutputFormat format, bool color, bool multithreaded,
             std::size_t total)
        : streams_(streams),
          format_(format),
          color_(color),
          multithreaded_(multithreaded),
          total_(total) {}

    void run_start() {
        out("\nrunning " + std::to_string(total_) + (total_ == 1 ? " test" : " tests") + "\n");
    }

    // Pretty output with one worker writes "test NAME ... " here, and result() then completes the
    // same line.
    void check_start(const CheckDescriptor& check) {
        // With one worker the name stands while the check runs; with more, the
        // result line is written whole when it arrives.
        if (format_ == OutputFormat::Pretty && !multithreaded_) {
            out("test " + std::string(check.name) + " ... ");
        }
    }

    // With several workers outcomes arrive interleaved, so the whole "test NAME ... verdict" line
    // is built and written in one piece.
    void result(const CheckDescriptor& check, Verdict verdict) {
        if (format_ == OutputFormat::Terse) {
            terse_result(check, verdict);
            return;
        }
        std::string line;
        if (multithreaded_) {
            line = "test " + std::string(check.name) + " ... ";
        }
        switch (verdict) {
            case Verdict::Ok:
                line += paint("ok", kGreen);
                break;
            case Verdict::Failed:
                line += paint("FAILED", kRed);
                break;
            case Verdict::Ignored:
                line +=
                    paint(check.ignore_message ? "ignored, " + std::string(*check.ignore_message)
                                               : std::string("ignored"),
                          kYellow);
                break;
        }
        out(line + "\n");
    }

    void long_running(const CheckDescriptor& check, long long seconds) {
        out("test " + std::string(check.name) + " has been running for over " +
            std::to_string(seconds) + " seconds\n");
    }

    // Successes get a section only when show_output is set, and failures only when some check
    // failed. The "0 measured" count is fixed.
    void finish(const Tally& tally, bool show_output, Clock::duration elapsed) {
        if (show_output) {
            section(tally.successes, "successes");
        }
        if (tally.failed != 0) {
            section(tally.failures, "failures");
        }
        const double seconds = std::chrono::duration<double>(elapsed).count();
        out("\ntest result: " + (tally.failed == 0 ? paint("ok", kGreen) : paint("FAILED", kRed)) +
            ". " + std::to_string(tally.passed) + " passed; " + std::to_string(tally.failed) +
            " failed; " + std::to_string(tally.ignored) + " ignored; 0 measured; " +
            std::to_string(tally.filtered_out) + " filtered out; finished in " +
            text::seconds_2dp(seconds) + "\n\n");
    }

  private:
    void out(const std::string& text) { (void)streams_.out(text); }

    std::string paint(const std::string& word, std::string_view color) const {
        if (!color_) {
            return word;
        }
        return std::string(color) + word + std::string(kReset);
    }

    // Writes the count of results reported so far out of the total, e.g. " 87/200", and starts a
    // new line.
    void terse_progress() {
        out(" " + std::to_string(reported_) + "/" + std::to_string(total_) + "\n");
        column_ = 0;
    }

    // Passes and ignores print one character each. After 87 of them the line closes with e.g. "
    // 87/200". A failure first closes any partial line, e.g. after 5 dots " 5/200", then writes
    // "NAME --- FAILED" on a line of its own without moving the column.
    void terse_result(const CheckDescriptor& check, Verdict verdict) {
        if (verdict == Verdict::Failed) {
            // A failure stands on a line of its own, so its name is seen at once.
            if (column_ != 0) {
                terse_progress();
            }
            ++reported_;
            out(std::string(check.name) + " --- " + paint("FAILED", kRed) + "\n");
            return;
        }
        out(verdict == Verdict::Ok ? paint(".", kGreen) : paint("i", kYellow));
        ++reported_;
        if (++column_ == kTerseLine) {
            terse_progress();
        }
    }

    // Captured outputs appear in completion order, and only for checks that printed something. The
    // heading is written before and after those outputs, and the name list follows sorted by name,
    // whatever order the checks finished in.
    void section(const std::vector<std::pair<std::string_view, std::string>>& entries,
                 std::string_view heading) {
        const std::string title = "\n" + std::string(heading) + ":\n";
        std::string outputs;
        std::vector<std::string_view> names;
        for (const auto& [name, captured] : entries) {
            names.push_back(name);
            if (!captured.empty()) {
                outputs += "---- " + std::string(name) + " stdout ----\n" +
                           text::lossy_utf8(captured) + "\n";
            }
        }
        std::string text = title;
        if (!outputs.empty()) {
            text += "\n" + outputs;
        }
        text += title;
        std::sort(names.begin(), names.end());
        for (const std::string_view name : names) {
            text += "    " + std::string(name) + "\n";
        }
        out(text);
    }

    Streams& streams_;
    OutputFormat format_;
    bool color_;
    bool multithreaded_;
    std::size_t total_;
    std::size_t reported_ = 0;
    std::size_t column_ = 0;
};

/// The deprecated per-check log: one "ok|failed|ignored NAME" line each.
class LogFile {
  public:
    // Copying is deleted because the object owns its descriptor and closes it on destruction.
    LogFile() = default;
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    ~LogFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    /// Creates or empties `path`; returns 0 or an errno value.
    int create(const std::string& path) {
        // c_str() would silently cut the path at an embedded NUL, so such a path is refused with
        // EINVAL instead.
        if (path.find('\0') != std::string::npos) {
            return EINVAL;
        }
        // O_TRUNC empties an existing file. The mode 0666 is still reduced by the process umask.
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        return fd_ < 0 ? errno : 0;
    }

    bool is_open() const { return fd_ >= 0; }

    /// Returns 0 or an errno value.
    int write(std::string_view text) const { return write_all(fd_, text); }

  private:
    int fd_ = -1;
};

// ---- running one check -------------------------------------------------------------------------

/// Runs one check's body on the calling thread with `sink` as its capture,
/// and judges the outcome against its expected-failure mode.
Outcome execute_check(const CheckDescriptor& check, std::size_t index,
                      const std::shared_ptr<CaptureSink>& sink) {
    // For the rest of this function the thread's printing goes to `sink`, including the eprint of
    // a failure report, which therefore ends up in the check's captured output.
    const detail::SinkScope scope(sink);
    std::optional<detail::CaughtFailure> failure;
    const auto report = [&](const detail::CaughtFailure& caught) {
        // A thrown value that carries no location is reported at the check's own declared
        // position.
        const std::string& location =
            caught.location.empty() ? sink->fallback_location() : caught.location;
        eprint(detail::failure_report(location, caught.message));
    };
    try {
        // A check without a body passes untouched when it is marked no_run or compile_fail.
        // Otherwise the missing body counts as a textual failure.
        if (check.body != nullptr) {
            check.body();
        } else if (!check.no_run && !check.compile_fail) {
            failure = detail::CaughtFailure{"the check has no body to run", {}, true};
            report(*failure);
        }
    } catch (...) {
        failure = detail::describe_current_exception();
        report(*failure);
    }
    if (!failure) {
        // A failure on a thread the check started counts as the check's own.
        if (auto message = sink->take_failure()) {
            failure = detail::CaughtFailure{std::move(*message), {}, true};
        }
    }

    Verdict verdict = failure ? Verdict::Failed : Verdict::Ok;
    std::optional<std::string> note;
    // With ShouldFail::Yes the verdict flips. With YesWithMessage a textual failure must contain
    // the expected substring, e.g. expected "overflow" against message "add overflow at 3" gives
    // Ok, while a non-textual failure always fails.
    switch (check.should_fail) {
        case ShouldFail::No:
            break;
        case ShouldFail::Yes:
            verdict = failure ? Verdict::Ok : Verdict::Failed;
            break;
        case ShouldFail::YesWithMessage:
            if (!failure) {
                verdict = Verdict::Failed;
            } else if (!failure->textual) {
                verdict = Verdict::Failed;
                note = "expected panic with string value,\n found non-string value: " +
                       failure->message + "\n     expected substring: `" +
                       text::debug_quote(check.expected_message) + "`";
            } else if (failure->message.find(check.expected_message) != std::string::npos) {
                verdict = Verdict::Ok;
            } else {
                verdict = Verdict::Failed;
                note = "panic did not contain expected string\n      panic message: `" +
                       text::debug_quote(failure->message) + "`,\n expected substring: `" +
                       text::debug_quote(check.expected_message) + "`";
            }
            break;
    }
    // Applies to both should-fail modes, overriding any note set above when nothing failed.
    if (check.should_fail != ShouldFail::No && !failure) {
        note = "test did not panic as expected";
    }

    Outcome outcome{index, verdict, sink->take_output()};
    if (note) {
        // The note follows the captured text directly, so it shows in the check's section of the
        // summary.
        outcome.captured += "note: " + *note;
    }
    return outcome;
}

// ---- the run -----------------------------------------------------------------------------------

class Run {
  public:
    Run(const RunEnvironment& environment, Streams& streams, Reporter& reporter,
        const Options& options, std::vector<Selected> selected, std::size_t workers, bool capture,
        LogFile& log)
        : environment_(environment),
          streams_(streams),
          reporter_(reporter),
          options_(options),
          selected_(std::move(selected)),
          workers_(workers),
          capture_(capture),
          log_(log),
          forwarder_(std::make_shared<Forwarder>(streams)) {}

    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    // Threads a capture-off check left running may still print through their sinks. Detaching
    // routes that text to the raw descriptors before Streams goes away.
    ~Run() { forwarder_->detach(); }

    /// Runs every selected check and reports it; returns the tally. Stops
    /// starting checks when a thread cannot be created or an output fails,
    /// but always waits for the running ones.
    Tally execute(std::size_t filtered_out) {
        tally_.filtered_out = filtered_out;
        // Long-running announcements are only made with several workers. With one, the pretty line
        // already names the running check.
        const bool multithreaded = workers_ > 1;
        std::size_t next = 0;
        std::size_t pending = 0;
        bool starting = true;
        std::deque<std::pair<std::size_t, Clock::time_point>> deadlines;
        // Keeps up to workers_ checks in flight. E.g. with 2 workers and 5 checks, it starts 0 and
        // 1, then starts one new check per outcome received until all five are done. Once starting
        // stops, it still drains every pending outcome.
        while (pending > 0 || (starting && next < selected_.size())) {
            while (starting && pending < workers_ && next < selected_.size()) {
                if (!healthy()) {
                    starting = false;
                    break;
                }
                const std::size_t index = next++;
                if (!start(index)) {
                    spawn_failed_ = true;
                    starting = false;
                    break;
                }
                if (multithreaded) {
                    deadlines.emplace_back(index, Clock::now() + environment_.long_running_after);
                }
                ++pending;
            }
            if (pending == 0) {
                break;
            }
            Outcome outcome = wait(deadlines);
            // Outcomes from ignored checks or from checks run inline on the main thread have no
            // thread entry, so nothing is joined for them.
            if (const auto thread = running_.find(outcome.index); thread != running_.end()) {
                thread->second.join();
                running_.erase(thread);
            }
            --pending;
            // After an output or log failure, outcomes are still collected so every thread is
            // joined, but nothing more is reported or tallied.
            if (healthy()) {
                record(std::move(outcome));
            }
        }
        return std::move(tally_);
    }

    bool spawn_failed() const { return spawn_failed_; }
    int log_error() const { return log_error_; }

  private:
    // Any of a spawn failure, a log write error or a standard-output error stops new checks and
    // further reporting.
    bool healthy() { return !spawn_failed_ && log_error_ == 0 && streams_.out_error() == 0; }

    std::shared_ptr<CaptureSink> make_sink(const CheckDescriptor& check) {
        CaptureSink::Forward forward;
        // With capture on, the forward function stays empty so the sink keeps the text. Without
        // capture, each sink shares ownership of the forwarder, which lets it outlive the Run.
        if (!capture_) {
            forward = [forwarder = forwarder_](bool to_stderr, std::string_view text) {
                forwarder->write(to_stderr, text);
            };
        }
        return std::make_shared<CaptureSink>(std::move(forward), descriptor_location(check));
    }

    /// Starts the check at `index`; false when its thread could not be created.
    bool start(std::size_t index) {
        // `check` lives in the registry span, which outlives every thread, so the thread lambda
        // may hold it by reference. The sink is copied into the lambda by value.
        const CheckDescriptor& check = *selected_[index].check;
        reporter_.check_start(check);
        // Ignored checks, or a run in which checks are not executed, are queued as Ignored at once
        // with no thread and no output.
        if (selected_[index].ignored || !options_.run_checks()) {
            queue_.push({index, Verdict::Ignored, {}});
            return true;
        }
        auto sink = make_sink(check);
        const std::uint64_t id = detail::next_thread_id();
        std::thread thread;
        const int error = environment_.start_thread(thread, [this, &check, index, sink, id] {
            const detail::ThreadIdentityScope identity(id, std::string(check.name), true);
            queue_.push(execute_check(check, index, sink));
        });
        if (error == 0) {
            running_.emplace(index, std::move(thread));
            return true;
        }
        // EAGAIN is treated as a shortage of threads for now. The check runs synchronously here,
        // and its outcome is already queued when wait() is next called.
        if (error == EAGAIN) {
            // Out of threads for now: this one runs here, on the main thread.
            const detail::ThreadIdentityScope identity(std::nullopt, std::string(check.name),
                                                       false);
            queue_.push(execute_check(check, index, sink));
            return true;
        }
        // Any other error from thread creation is reported on standard error and ends the starting
        // of checks.
        streams_.err(
            detail::failure_report(detail::location_text(std::source_location::current()),
                                   "failed to spawn thread to run test: " + text::os_error(error)));
        return false;
    }

    /// The next outcome; meanwhile announces checks that run too long.
    Outcome wait(std::deque<std::pair<std::size_t, Clock::time_point>>& deadlines) {
        // Deadlines are queued in start order with the same offset, so the front one is always the
        // earliest. A check is announced only while its thread is still in running_ and the run is
        // healthy. Each deadline fires at most once.
        for (;;) {
            if (deadlines.empty()) {
                return queue_.pop();
            }
            std::optional<Outcome> outcome = queue_.pop_until(deadlines.front().second);
            const auto now = Clock::now();
            while (!deadlines.empty() && deadlines.front().second <= now) {
                const std::size_t index = deadlines.front().first;
                deadlines.pop_front();
                if (running_.contains(index) && healthy()) {
                    reporter_.long_running(*selected_[index].check,
                                           std::chrono::duration_cast<std::chrono::seconds>(
                                               environment_.long_running_after)
                                               .count());
                }
            }
            if (outcome) {
                return std::move(*outcome);
            }
        }
    }

    // When a log file is open, its line, e.g. "ok all_retail_dual_did_mappers_parse", is written
    // before the report. A log error skips both reporting and tallying of this outcome.
    void record(Outcome outcome) {
        const CheckDescriptor& check = *selected_[outcome.index].check;
        if (log_.is_open()) {
            const char* word = outcome.verdict == Verdict::Ok       ? "ok"
                               : outcome.verdict == Verdict::Failed ? "failed"
                                                                    : "ignored";
            log_error_ = log_.write(std::string(word) + " " + std::string(check.name) + "\n");
            if (log_error_ != 0) {
                return;
            }
        }
        reporter_.result(check, outcome.verdict);
        switch (outcome.verdict) {
            case Verdict::Ok:
                ++tally_.passed;
                tally_.successes.emplace_back(check.name, std::move(outcome.captured));
                break;
            case Verdict::Failed:
                ++tally_.failed;
                tally_.failures.emplace_back(check.name, std::move(outcome.captured));
                break;
            case Verdict::Ignored:
                ++tally_.ignored;
                break;
        }
    }

    const RunEnvironment& environment_;
    Streams& streams_;
    Reporter& reporter_;
    const Options& options_;
    std::vector<Selected> selected_;
    std::size_t workers_;
    bool capture_;
    LogFile& log_;
    std::shared_ptr<Forwarder> forwarder_;
    OutcomeQueue queue_;
    std::map<std::size_t, std::thread> running_;
    Tally tally_;
    bool spawn_failed_ = false;
    int log_error_ = 0;
};

// Capture is turned off when the variable is set to valid UTF-8 other than "0". Set to "0" or to
// invalid UTF-8, it has no effect.
bool capture_disabled_by_environment(const RunEnvironment& environment) {
    const auto value = environment.get_env(kNoCaptureVariable);
    return value && text::is_valid_utf8(*value) && *value != "0";
}

// Each selected check is listed as "NAME: test". Only the pretty format adds a blank line and a
// count footer. Filtering applies exactly as it would for a run.
int list(Streams& streams, const std::vector<Selected>& selected, OutputFormat format) {
    std::string text;
    for (const Selected& entry : selected) {
        text += std::string(entry.check->name) + ": test\n";
    }
    if (format == OutputFormat::Pretty) {
        if (!selected.empty()) {
            text += "\n";
        }
        text += text::plural(selected.size(), "test") + ", " + text::plural(0, "benchmark") + "\n";
    }
    if (!streams.out(text)) {
        return report_write_failure(streams, streams.out_error());
    }
    return 0;
}

}  // namespace

// Works in a fixed order: parse the options, then help, selection, listing, worker count, capture
// and color, log file, the run and the summary. The result is 0 only when nothing failed and every
// output succeeded.
int run(std::span<const std::string_view> args, std::span<const CheckDescriptor> registry,
        const RunEnvironment& environment) {
    Streams streams(environment);
    const std::string_view program = args.empty() ? std::string_view("...") : args.front();
    // The first argument is the program name, used only in the usage text. The rest are options.
    const ParseResult parsed = parse_options(args.empty() ? args : args.subspan(1));
    if (const auto* error = std::get_if<ParseError>(&parsed)) {
        streams.err("error: " + error->message + "\n");
        return kFailureStatus;
    }
    const Options& options = std::get<Options>(parsed);
    if (options.help) {
        if (!streams.out(usage_text(program))) {
            return report_write_failure(streams, streams.out_error());
        }
        return 0;
    }

    std::vector<Selected> selected = select(registry, options);
    // Counts every registry check the selection dropped, whether by filter, by skip or by
    // RunIgnored::Only.
    const std::size_t filtered_out = registry.size() - selected.size();
    if (options.list) {
        return list(streams, selected, options.format);
    }

    // The thread count comes from the option first, then the environment variable, then the
    // available parallelism, and is 1 when none of these gives a value.
    std::size_t workers = 1;
    if (options.test_threads) {
        workers = *options.test_threads;
    } else if (const auto value = environment.get_env(kThreadsVariable)) {
        std::size_t count = 0;
        // A count of 0 is rejected as well. E.g. "0" or "abc" ends the run before any check
        // starts.
        if (text::parse_size(*value, count) || count == 0) {
            streams.err(detail::failure_report(
                detail::location_text(std::source_location::current()),
                std::string(kThreadsVariable) + " is `" + text::lossy_utf8(*value) +
                    "`, but it should be a positive integer"));
            return kFailureStatus;
        }
        workers = count;
    } else if (const auto processors = environment.available_parallelism()) {
        workers = std::max<std::size_t>(*processors, 1);
    }

    const bool capture = !options.no_capture && !capture_disabled_by_environment(environment);
    bool color = false;
    switch (options.color) {
        case ColorChoice::Auto:
            // Auto colors only when output is captured and standard output is a terminal, so the
            // text of capture-off checks never mixes with color codes.
            color = capture && environment.stdout_is_terminal;
            break;
        case ColorChoice::Always:
            color = true;
            break;
        case ColorChoice::Never:
            color = false;
            break;
    }

    LogFile log;
    if (options.logfile) {
        if (!streams.out("warning: `--logfile` is deprecated")) {
            return report_write_failure(streams, streams.out_error());
        }
        if (const int error = log.create(*options.logfile); error != 0) {
            streams.err("error: cannot create the log file '" + text::lossy_utf8(*options.logfile) +
                        "': " + text::os_error(error) + "\n");
            return kFailureStatus;
        }
    }

    const auto started = Clock::now();
    Reporter reporter(streams, options.format, color, workers > 1, selected.size());
    reporter.run_start();
    Run run(environment, streams, reporter, options, std::move(selected), workers, capture, log);
    const Tally tally = run.execute(filtered_out);
    // The thread error was already reported in start(), so no summary follows.
    if (run.spawn_failed()) {
        return kFailureStatus;
    }
    if (const int error = run.log_error(); error != 0) {
        streams.err("error: failed to write to the log file '" +
                    text::lossy_utf8(*options.logfile) + "': " + text::os_error(error) + "\n");
        return kFailureStatus;
    }
    // The summary is skipped once standard output has failed. The error is reported just below
    // instead.
    if (streams.out_error() == 0) {
        reporter.finish(tally, options.show_output, Clock::now() - started);
    }
    if (const int error = streams.out_error(); error != 0) {
        return report_write_failure(streams, error);
    }
    return tally.failed == 0 ? 0 : kFailureStatus;
}

}  // namespace runner
