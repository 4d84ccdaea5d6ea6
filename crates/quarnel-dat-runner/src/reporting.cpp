/*
 * Turns the run's events into text for the shared streams and keeps the count of passed, failed
 * and ignored checks. A run calls run_started, then check_started and check_finished for each
 * check (with long_running or spawn_failed where needed), and finally finish. Each result line is
 * written when it arrives, in the pretty or terse format. Captured output is held until finish
 * prints the sections and the summary. Write failures on standard output are remembered by Streams
 * and reported once. A log-file failure stops results from being shown, and finish reports it
 * ahead of everything else.
 */
#include "runner/reporting.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "runner/internal.hpp"
#include "runner/text.hpp"

namespace runner {
namespace {

constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kReset = "\x1b[0m";

// The terse format ends its line with a progress count after 87 results.
constexpr std::size_t kTerseLine = 87;

// The runner's own failure reports name the places in its sources they were
// first raised at, when it lived beside the executable's sources. Moving or
// editing the code must not change what the executable prints, so the places
// are fixed texts.
constexpr std::string_view kSpawnFailedAt = "crates/quarnel-dat/tests/runner/running.cpp:246:68";
constexpr std::string_view kBadWorkerCountAt = "crates/quarnel-dat/tests/runner/session.cpp:35:66";

// Always returns false, so callers can write `out(...) || report_write_failure(...)` and get the
// failure as their result.
bool report_write_failure(Streams& streams) {
    streams.err(
        "error: failed to write to standard output: " + text::os_error(streams.out_error()) + "\n");
    return false;
}

/// The note that explains an expected failure that did not come as expected.
std::string unmet_note(const CheckDescriptor& check, const CheckResult& result) {
    // The note is added to the end of the check's captured output and appears under its name in
    // the failures section. Unmet::None adds nothing.
    switch (result.unmet) {
        case Unmet::None:
            return {};
        case Unmet::NoFailure:
            return "note: test did not panic as expected";
        case Unmet::NotText:
            return "note: expected panic with string value,\n found non-string value: " +
                   result.failure_message + "\n     expected substring: `" +
                   text::debug_quote(check.expected_message) + "`";
        case Unmet::OtherText:
            return "note: panic did not contain expected string\n      panic message: `" +
                   text::debug_quote(result.failure_message) + "`,\n expected substring: `" +
                   text::debug_quote(check.expected_message) + "`";
    }
    return {};
}

}  // namespace

Reporter::Reporter(Streams& streams, ReportStyle style, std::size_t selected,
                   std::size_t filtered_out)
    : streams_(streams), style_(style), total_(selected), filtered_out_(filtered_out) {}

Reporter::~Reporter() {
    if (log_fd_ >= 0) {
        ::close(log_fd_);
    }
}

bool Reporter::open_log(const std::string& path) {
    if (!streams_.out("warning: `--logfile` is deprecated")) {
        return report_write_failure(streams_);
    }
    log_path_ = path;
    int error = EINVAL;
    // A path with an embedded NUL cannot be passed to open, so it is refused as EINVAL without any
    // system call.
    if (path.find('\0') == std::string::npos) {
        // O_TRUNC empties an existing file, and the 0666 mode is still narrowed by the process
        // umask.
        log_fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        error = log_fd_ < 0 ? errno : 0;
    }
    if (error != 0) {
        streams_.err("error: cannot create the log file '" + text::lossy_utf8(path) +
                     "': " + text::os_error(error) + "\n");
        return false;
    }
    return true;
}

void Reporter::run_started() {
    started_ = std::chrono::steady_clock::now();
    out("\nrunning " + text::plural(total_, "test") + "\n");
}

void Reporter::check_started(const CheckDescriptor& check) {
    // With one worker the name stands while the check runs; with more, the
    // result line is written whole when it arrives.
    if (style_.format == OutputFormat::Pretty && !style_.multithreaded) {
        // The trailing " ... " waits for pretty_result, which completes the line with the verdict.
        out("test " + std::string(check.name) + " ... ");
    }
}

void Reporter::long_running(const CheckDescriptor& check,
                            std::chrono::steady_clock::duration after) {
    out("test " + std::string(check.name) + " has been running for over " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(after).count()) +
        " seconds\n");
}

void Reporter::check_finished(const CheckDescriptor& check, CheckResult result) {
    if (log_fd_ >= 0) {
        const char* word = result.verdict == Verdict::Ok       ? "ok"
                           : result.verdict == Verdict::Failed ? "failed"
                                                               : "ignored";
        // If the log line fails, the result is neither shown nor counted, and healthy() turns
        // false from then on.
        log_error_ = write_all(log_fd_, std::string(word) + " " + std::string(check.name) + "\n");
        if (log_error_ != 0) {
            return;
        }
    }
    if (style_.format == OutputFormat::Terse) {
        terse_result(check, result.verdict);
    } else {
        pretty_result(check, result.verdict);
    }
    // The result is taken by value, so its captured text can be moved and then extended with the
    // note.
    std::string captured = std::move(result.captured);
    captured += unmet_note(check, result);
    switch (result.verdict) {
        case Verdict::Ok:
            ++passed_;
            // Only a view of the name is stored, so each descriptor must outlive this reporter
            // until finish.
            successes_.emplace_back(check.name, std::move(captured));
            break;
        case Verdict::Failed:
            ++failed_;
            failures_.emplace_back(check.name, std::move(captured));
            break;
        case Verdict::Ignored:
            ++ignored_;
            break;
    }
}

void Reporter::spawn_failed(int error) {
    streams_.err(detail::failure_report(
        kSpawnFailedAt, "failed to spawn thread to run test: " + text::os_error(error)));
}

bool Reporter::healthy() {
    return log_error_ == 0 && streams_.out_error() == 0;
}

bool Reporter::finish() {
    // A log failure takes precedence: no sections or summary are printed, and only that error is
    // reported.
    if (log_error_ != 0) {
        streams_.err("error: failed to write to the log file '" + text::lossy_utf8(log_path_) +
                     "': " + text::os_error(log_error_) + "\n");
        return false;
    }
    // Nothing more is written once standard output has failed. The check is made again below
    // because the writes just made may fail too.
    if (streams_.out_error() == 0) {
        if (style_.show_output) {
            section(successes_, "successes");
        }
        if (failed_ != 0) {
            section(failures_, "failures");
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        // With 3 passes and 1 ignored, this prints "test result: ok. 3 passed; 0 failed; 1
        // ignored; 0 measured; ..." followed by the filtered count and the time.
        out("\ntest result: " + (failed_ == 0 ? paint("ok", kGreen) : paint("FAILED", kRed)) +
            ". " + std::to_string(passed_) + " passed; " + std::to_string(failed_) + " failed; " +
            std::to_string(ignored_) + " ignored; 0 measured; " + std::to_string(filtered_out_) +
            " filtered out; finished in " + text::seconds_2dp(seconds) + "\n\n");
    }
    if (streams_.out_error() != 0) {
        return report_write_failure(streams_);
    }
    return true;
}

void Reporter::out(const std::string& text) {
    // A failure is remembered by the streams and reported once, at the end.
    (void)streams_.out(text);
}

std::string Reporter::paint(const std::string& word, std::string_view color) const {
    // Without colour the word is returned bare, with no escape codes.
    if (!style_.color) {
        return word;
    }
    return std::string(color) + word + std::string(kReset);
}

void Reporter::pretty_result(const CheckDescriptor& check, Verdict verdict) {
    std::string line;
    // With several workers nothing was written in check_started, so the name goes on this line
    // too.
    if (style_.multithreaded) {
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
            line += paint(check.ignore_message ? "ignored, " + std::string(*check.ignore_message)
                                               : std::string("ignored"),
                          kYellow);
            break;
    }
    out(line + "\n");
}

// For example, after 87 results out of 200, this ends the line with " 87/200" and starts a new
// column count.
void Reporter::terse_progress() {
    out(" " + std::to_string(reported_) + "/" + std::to_string(total_) + "\n");
    column_ = 0;
}

void Reporter::terse_result(const CheckDescriptor& check, Verdict verdict) {
    // If a line is partly filled, it is closed with a progress count first, so the failure line
    // starts at column 0.
    if (verdict == Verdict::Failed) {
        // A failure stands on a line of its own, so its name is seen at once.
        if (column_ != 0) {
            terse_progress();
        }
        // A failure adds to reported_ but not to column_, since it takes no room on the dot line.
        ++reported_;
        out(std::string(check.name) + " --- " + paint("FAILED", kRed) + "\n");
        return;
    }
    out(verdict == Verdict::Ok ? paint(".", kGreen) : paint("i", kYellow));
    ++reported_;
    // column_ counts only the dots and "i" marks, so a line ends after exactly kTerseLine of them.
    if (++column_ == kTerseLine) {
        terse_progress();
    }
}

// Prints the title, then each non-empty captured output in completion order, then the title again,
// then all names sorted.
void Reporter::section(const std::vector<std::pair<std::string_view, std::string>>& entries,
                       std::string_view heading) {
    const std::string title = "\n" + std::string(heading) + ":\n";
    std::string outputs;
    std::vector<std::string_view> names;
    for (const auto& [name, captured] : entries) {
        names.push_back(name);
        // Checks that captured nothing get no output block but are still listed by name.
        if (!captured.empty()) {
            outputs +=
                "---- " + std::string(name) + " stdout ----\n" + text::lossy_utf8(captured) + "\n";
        }
    }
    std::string text = title;
    if (!outputs.empty()) {
        text += "\n" + outputs;
    }
    text += title;
    // Sorting compares the bytes of the names and does not change the order of the output blocks
    // above.
    std::sort(names.begin(), names.end());
    for (const std::string_view name : names) {
        text += "    " + std::string(name) + "\n";
    }
    out(text);
}

void report_usage_error(Streams& streams, std::string_view message) {
    streams.err("error: " + std::string(message) + "\n");
}

bool print_usage(Streams& streams, std::string_view program) {
    // The failure report is written only when the write to standard output fails.
    return streams.out(usage_text(program)) || report_write_failure(streams);
}

bool list_checks(Streams& streams, const std::vector<Selected>& checks, OutputFormat format) {
    std::string text;
    for (const Selected& entry : checks) {
        text += std::string(entry.check->name) + ": test\n";
    }
    if (format == OutputFormat::Pretty) {
        // With no checks listed, the count line follows directly, with no blank line before it.
        if (!checks.empty()) {
            text += "\n";
        }
        text += text::plural(checks.size(), "test") + ", " + text::plural(0, "benchmark") + "\n";
    }
    return streams.out(text) || report_write_failure(streams);
}

void report_bad_worker_count(Streams& streams, std::string_view variable, std::string_view value) {
    streams.err(detail::failure_report(kBadWorkerCountAt,
                                       std::string(variable) + " is `" + text::lossy_utf8(value) +
                                           "`, but it should be a positive integer"));
}

}  // namespace runner
