/*
 * Runs selected checks with at most `workers` running at once and brings their results back to the
 * calling thread. Run::execute starts checks until that many are pending, then calls wait, which
 * pops the next Outcome from the shared OutcomeQueue and announces checks that are past their
 * deadline. Each popped outcome's thread is joined and its result is passed to the reporter.
 * execute_check runs a body under a capture sink and turns what it threw, or what the sink
 * recorded, into a verdict.
 */
#include "runner/running.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "runner/check.hpp"
#include "runner/internal.hpp"

namespace runner {
namespace {

using Clock = std::chrono::steady_clock;

// One finished check: its position in the selected list, which keys both running_ and checks_, and
// its judged result.
struct Outcome {
    std::size_t index = 0;
    CheckResult result;
};

/// Outcomes travel from the checks' threads to the main thread, in the order
/// the checks finish.
class OutcomeQueue {
  public:
    // Several check threads may push at once, and only the main thread pops. The notify comes
    // after the lock is released.
    void push(Outcome outcome) {
        {
            const std::lock_guard lock(mutex_);
            outcomes_.push_back(std::move(outcome));
        }
        ready_.notify_one();
    }

    Outcome pop() {
        std::unique_lock lock(mutex_);
        // The predicate covers spurious wakeups and a notify that came before this wait began.
        ready_.wait(lock, [&] { return !outcomes_.empty(); });
        return take();
    }

    std::optional<Outcome> pop_until(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        // This returns false only if the deadline passes with the queue still empty. An outcome
        // already queued returns at once, even when the deadline is in the past.
        if (!ready_.wait_until(lock, deadline, [&] { return !outcomes_.empty(); })) {
            return std::nullopt;
        }
        return take();
    }

  private:
    // Callers hold the lock and have seen a non-empty queue. Outcomes leave in the order they were
    // pushed.
    Outcome take() {
        Outcome outcome = std::move(outcomes_.front());
        outcomes_.pop_front();
        return outcome;
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Outcome> outcomes_;
};

/// Where the sinks of checks with capture off send their text. A thread
/// that a check leaves running may print after the run has returned; from
/// then on its text goes to the process's own streams.
class Forwarder {
  public:
    explicit Forwarder(Streams& streams) : streams_(&streams) {}

    // The mutex serialises writes from concurrent check threads and orders them against detach, so
    // no write uses the Streams after detach has cleared the pointer.
    void write(bool to_stderr, std::string_view text) {
        const std::lock_guard lock(mutex_);
        if (streams_ == nullptr) {
            // Nowhere left to report a failure to.
            (void)write_all(to_stderr ? STDERR_FILENO : STDOUT_FILENO, text);
        } else if (to_stderr) {
            streams_->err(text);
        } else {
            (void)streams_->out(text);
        }
    }

    // After this, sinks that still hold the Forwarder through a shared_ptr write to the raw
    // descriptors instead of the caller's Streams.
    void detach() {
        const std::lock_guard lock(mutex_);
        streams_ = nullptr;
    }

  private:
    std::mutex mutex_;
    Streams* streams_;
};

/// Runs one check's body on the calling thread with `sink` as its capture,
/// and judges the outcome against its expected-failure mode.
CheckResult execute_check(const CheckDescriptor& check, const std::shared_ptr<CaptureSink>& sink) {
    // The scope keeps `sink` installed as the capture for the whole function, including while its
    // failure and output are collected below.
    const CaptureHandle::Scope scope{CaptureHandle(sink)};
    std::optional<detail::CaughtFailure> failure;
    try {
        // A null body is a failure only for checks meant to run. A no_run or compile_fail check
        // without a body ends with no failure, so its verdict comes from should_fail alone.
        if (check.body != nullptr) {
            check.body();
        } else if (!check.no_run && !check.compile_fail) {
            failure = detail::missing_body();
            detail::report_failure(*failure);
        }
    } catch (...) {
        failure = detail::describe_current_exception();
        detail::report_failure(*failure);
    }
    // The body's own failure takes precedence. The sink's recorded failure is consulted only when
    // the body returned normally, and it counts as textual.
    if (!failure) {
        // A failure on a thread the check started counts as the check's own.
        if (auto message = sink->take_failure()) {
            failure = detail::CaughtFailure{std::move(*message), {}, true};
        }
    }

    CheckResult result;
    result.verdict = failure ? Verdict::Failed : Verdict::Ok;
    // With ShouldFail::Yes, a failure becomes Ok and a clean return becomes Failed. With
    // YesWithMessage, only a substring is required: expected "boom" accepts the textual failure
    // "boom at x", and an empty expected_message accepts any textual failure.
    switch (check.should_fail) {
        case ShouldFail::No:
            break;
        case ShouldFail::Yes:
            result.verdict = failure ? Verdict::Ok : Verdict::Failed;
            break;
        case ShouldFail::YesWithMessage:
            if (!failure) {
                result.verdict = Verdict::Failed;
            } else if (!failure->textual) {
                result.verdict = Verdict::Failed;
                result.unmet = Unmet::NotText;
                result.failure_message = failure->message;
            } else if (failure->message.find(check.expected_message) != std::string::npos) {
                result.verdict = Verdict::Ok;
            } else {
                result.verdict = Verdict::Failed;
                result.unmet = Unmet::OtherText;
                result.failure_message = failure->message;
            }
            break;
    }
    // In both expecting modes, a check that did not fail records why its verdict is Failed.
    if (check.should_fail != ShouldFail::No && !failure) {
        result.unmet = Unmet::NoFailure;
    }
    result.captured = sink->take_output();
    return result;
}

// Holds references to run_checks' arguments, so it must not outlive them; run_checks keeps it on
// its own stack.
class Run {
  public:
    Run(const std::vector<Selected>& checks, const RunSettings& settings,
        const RunEnvironment& environment, Streams& streams, Reporter& reporter)
        : checks_(checks),
          settings_(settings),
          environment_(environment),
          reporter_(reporter),
          forwarder_(std::make_shared<Forwarder>(streams)) {}

    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    // From here on, text from threads that a check left behind no longer reaches the caller's
    // Streams.
    ~Run() { forwarder_->detach(); }

    // Example with workers 2 and checks a, b, c: a and b start and pending is 2. When b's outcome
    // arrives, its thread is joined and reported, pending drops to 1, and c starts. An ignored
    // check also takes a slot until its queued outcome is popped.
    bool execute() {
        const bool multithreaded = settings_.workers > 1;
        std::size_t next = 0;
        std::size_t pending = 0;
        bool starting = true;
        std::deque<std::pair<std::size_t, Clock::time_point>> deadlines;
        // After starting stops, the loop still drains every pending outcome, so every started
        // thread is joined.
        while (pending > 0 || (starting && next < checks_.size())) {
            while (starting && pending < settings_.workers && next < checks_.size()) {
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
                // Deadlines are kept only with more than one worker. Every deadline adds the same
                // delay to its start time, so the deque stays ordered by deadline.
                if (multithreaded) {
                    deadlines.emplace_back(index, Clock::now() + environment_.long_running_after);
                }
                ++pending;
            }
            if (pending == 0) {
                break;
            }
            Outcome outcome = wait(deadlines);
            // Ignored checks, and checks run on the main thread after EAGAIN, have no thread
            // entry.
            if (const auto thread = running_.find(outcome.index); thread != running_.end()) {
                thread->second.join();
                running_.erase(thread);
            }
            --pending;
            // After a spawn failure or an unhealthy reporter, outcomes are still consumed but no
            // longer reported.
            if (healthy()) {
                reporter_.check_finished(*checks_[outcome.index].check, std::move(outcome.result));
            }
        }
        return !spawn_failed_;
    }

  private:
    bool healthy() { return !spawn_failed_ && reporter_.healthy(); }

    // With capture on, the Forward stays empty. With capture off, the lambda holds its own
    // shared_ptr, so the Forwarder stays valid for sinks used after the Run is gone.
    std::shared_ptr<CaptureSink> make_sink(const CheckDescriptor& check) {
        CaptureSink::Forward forward;
        if (!settings_.capture) {
            forward = [forwarder = forwarder_](bool to_stderr, std::string_view text) {
                forwarder->write(to_stderr, text);
            };
        }
        return std::make_shared<CaptureSink>(std::move(forward),
                                             detail::location_text(check.source));
    }

    /// Starts the check at `index`; false when its thread could not be created.
    bool start(std::size_t index) {
        const CheckDescriptor& check = *checks_[index].check;
        reporter_.check_started(check);
        // Ignored checks, and every check when run_checks is off, get an immediate Ignored outcome
        // and no thread. check_started above is reported for them too.
        if (checks_[index].ignored || !settings_.run_checks) {
            queue_.push({index, CheckResult{Verdict::Ignored, {}, Unmet::None, {}}});
            return true;
        }
        auto sink = make_sink(check);
        const std::uint64_t id = detail::next_thread_id();
        std::thread thread;
        // The lambda copies the sink and id and refers to the descriptor. Pushing its outcome is
        // its last step; execute joins the thread after popping that outcome.
        const int error = environment_.start_thread(thread, [this, &check, index, sink, id] {
            const detail::ThreadIdentityScope identity(id, std::string(check.name), true);
            queue_.push({index, execute_check(check, sink)});
        });
        if (error == 0) {
            running_.emplace(index, std::move(thread));
            return true;
        }
        // The check runs to completion before start returns. It gets no running_ entry, so it is
        // never announced as long running.
        if (error == EAGAIN) {
            // Out of threads for now: this one runs here, on the main thread.
            const detail::ThreadIdentityScope identity(std::nullopt, std::string(check.name),
                                                       false);
            queue_.push({index, execute_check(check, sink)});
            return true;
        }
        // Any other error stops starting, and execute records the spawn failure.
        reporter_.spawn_failed(error);
        return false;
    }

    /// The next outcome; meanwhile announces checks that run too long.
    Outcome wait(std::deque<std::pair<std::size_t, Clock::time_point>>& deadlines) {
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
                    reporter_.long_running(*checks_[index].check, environment_.long_running_after);
                }
            }
            if (outcome) {
                return std::move(*outcome);
            }
        }
    }

    const std::vector<Selected>& checks_;
    const RunSettings& settings_;
    const RunEnvironment& environment_;
    Reporter& reporter_;
    std::shared_ptr<Forwarder> forwarder_;
    OutcomeQueue queue_;
    // Entries are removed when their index's outcome is popped and the thread is joined.
    std::map<std::size_t, std::thread> running_;
    bool spawn_failed_ = false;
};

}  // namespace

bool run_checks(const std::vector<Selected>& checks, const RunSettings& settings,
                const RunEnvironment& environment, Streams& streams, Reporter& reporter) {
    Run run(checks, settings, environment, streams, reporter);
    return run.execute();
}

}  // namespace runner
