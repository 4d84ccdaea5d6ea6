#pragma once

// Everything a run shows: the announcement, one result per check (pretty or
// terse, coloured or not), the long-running notice, the closing sections and
// the summary, the log file, --list and --help, and every error line. The
// rest of the runner hands over values; only this formats them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/options.hpp"
#include "runner/output.hpp"
#include "runner/runner.hpp"
#include "runner/selection.hpp"

namespace runner {

enum class Verdict : std::uint8_t { Ok, Failed, Ignored };

/// Why a check that should fail is judged failed after all.
enum class Unmet : std::uint8_t {
    None,
    NoFailure,  ///< it did not fail
    NotText,    ///< its failure carries no text to look for the expected one in
    OtherText,  ///< its failure's message lacks the expected text
};

/// A finished check as the run judged it.
struct CheckResult {
    Verdict verdict = Verdict::Ok;
    /// What the check printed (its failure report included); empty with
    /// capture off.
    std::string captured;
    Unmet unmet = Unmet::None;
    /// The failure's message, for NotText and OtherText.
    std::string failure_message;
};

struct ReportStyle {
    OutputFormat format = OutputFormat::Pretty;
    bool color = false;
    /// More than one worker: a result line is written whole when it arrives.
    bool multithreaded = false;
    /// --show-output: a successes section before the failures.
    bool show_output = false;
};

/// The report of one run, with its tally.
class Reporter {
  public:
    Reporter(Streams& streams, ReportStyle style, std::size_t selected, std::size_t filtered_out);
    ~Reporter();
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;

    /// --logfile: warns that it is deprecated, then creates (or empties)
    /// `path`. False, after an error line, when either fails.
    bool open_log(const std::string& path);

    /// "running N tests", and the clock for the summary starts.
    void run_started();
    void check_started(const CheckDescriptor& check);
    void long_running(const CheckDescriptor& check, std::chrono::steady_clock::duration after);
    /// The log line, then (unless the log failed) the result and the tally.
    void check_finished(const CheckDescriptor& check, CheckResult result);
    /// A thread for a check could not be created: a failure report of the
    /// main thread on standard error.
    void spawn_failed(int error);

    /// False once the log file or standard output has failed.
    bool healthy();
    /// The closing sections and the summary. False, after an error line,
    /// when the log file or standard output failed during the run.
    bool finish();
    bool any_failed() const { return failed_ != 0; }

  private:
    void out(const std::string& text);
    std::string paint(const std::string& word, std::string_view color) const;
    void pretty_result(const CheckDescriptor& check, Verdict verdict);
    void terse_result(const CheckDescriptor& check, Verdict verdict);
    void terse_progress();
    void section(const std::vector<std::pair<std::string_view, std::string>>& entries,
                 std::string_view heading);

    Streams& streams_;
    ReportStyle style_;
    std::size_t total_;
    std::size_t filtered_out_;
    int log_fd_ = -1;
    std::string log_path_;
    int log_error_ = 0;
    std::chrono::steady_clock::time_point started_;
    std::size_t reported_ = 0;
    std::size_t column_ = 0;  ///< terse result characters on the current line
    std::size_t passed_ = 0;
    std::size_t failed_ = 0;
    std::size_t ignored_ = 0;
    /// Name and captured output, in completion order.
    std::vector<std::pair<std::string_view, std::string>> successes_;
    std::vector<std::pair<std::string_view, std::string>> failures_;
};

/// "error: MESSAGE" for a command line the parser refused.
void report_usage_error(Streams& streams, std::string_view message);

/// The usage text; false, after an error line, when standard output fails.
bool print_usage(Streams& streams, std::string_view program);

/// --list: one line per selected check, and in the pretty format the count.
/// False, after an error line, when standard output fails.
bool list_checks(Streams& streams, const std::vector<Selected>& checks, OutputFormat format);

/// The worker-count variable holds no positive integer: a failure report of
/// the main thread.
void report_bad_worker_count(Streams& streams, std::string_view variable, std::string_view value);

}  // namespace runner
