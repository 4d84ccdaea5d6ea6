#pragma once

// The runner's own plumbing between the check API (check.cpp) and the run
// (running.cpp, reporting.cpp): per-check capture sinks, thread identities,
// failure reports.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runner/check.hpp"
#include "runner/runner.hpp"

namespace runner {

/// Where one check's printing goes: a buffer (capture on) or straight to the
/// run's streams (capture off). Also remembers the first failure on a thread
/// the check started with `spawn`.
class CaptureSink {
  public:
    /// Receives text when capture is off; `to_stderr` tells the stream.
    using Forward = std::function<void(bool to_stderr, std::string_view text)>;

    /// `forward` empty: capture into the buffer. `fallback_location` is the
    /// check's own source, for failures that carry no location of their own.
    CaptureSink(Forward forward, std::string fallback_location);

    void write(bool to_stderr, std::string_view text);
    /// The captured bytes so far, leaving the buffer empty.
    std::string take_output();

    /// Keeps the first failure message of a spawned thread.
    void record_failure(std::string message);
    std::optional<std::string> take_failure();

    const std::string& fallback_location() const { return fallback_location_; }

  private:
    std::mutex mutex_;
    std::string buffer_;
    std::optional<std::string> failure_;
    Forward forward_;
    std::string fallback_location_;
};

namespace detail {

/// A fresh number from the process-wide thread counter (the main thread is 1).
std::uint64_t next_thread_id();
/// The calling thread's number, drawn from the counter on first use.
std::uint64_t current_thread_id();
/// The calling thread's name: "main", a check's name, or "<unnamed>".
std::string current_thread_name();

/// Gives the calling thread a number and a name for the scope's lifetime
/// (and the name, shortened, to the operating system when `os_name` is set).
class ThreadIdentityScope {
  public:
    ThreadIdentityScope(std::optional<std::uint64_t> id, std::string name, bool os_name);
    ~ThreadIdentityScope();
    ThreadIdentityScope(const ThreadIdentityScope&) = delete;
    ThreadIdentityScope& operator=(const ThreadIdentityScope&) = delete;

  private:
    std::uint64_t previous_id_;
    const std::string* previous_name_;
    std::string name_;
};

/// "file:line:column".
std::string location_text(const std::source_location& location);
/// Where a descriptor's check starts, "file:line:column" ("<unknown>" for the
/// file when it has none).
std::string location_text(const SourceSpan& span);

/// "\nthread 'NAME' (ID) panicked at LOCATION:\nMESSAGE\n" for the calling
/// thread, followed by the backtrace hint line if it is the first report of
/// the process.
std::string failure_report(std::string_view location, std::string_view message);

/// The failure caught by the calling `catch` block, as a message.
struct CaughtFailure {
    std::string message;
    std::string location;  ///< empty: no location of its own
    bool textual = true;   ///< false for an exception that carries no text
};
/// Call only inside a catch block; rethrows forced unwinding.
CaughtFailure describe_current_exception();
/// The failure of a check that has no body but is meant to run.
CaughtFailure missing_body();

/// Writes the failure report of `failure` to the calling thread's standard
/// error (its capture, in a check), at the failure's own location or else at
/// the capture's fallback location.
void report_failure(const CaughtFailure& failure);

}  // namespace detail
}  // namespace runner
