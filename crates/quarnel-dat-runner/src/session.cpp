/*
 * Turns a command line into one run and its exit status. run parses the options and stops early on
 * a parse error or a help request. It then selects the checks and lists them if asked. Otherwise
 * it settles the worker count, capture and colour, opens the optional log, and hands the selection
 * to run_checks with a Reporter. Every failure path returns kFailureStatus, as does a run with any
 * failed check.
 */
#include "runner/session.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include "runner/options.hpp"
#include "runner/output.hpp"
#include "runner/reporting.hpp"
#include "runner/running.hpp"
#include "runner/selection.hpp"
#include "runner/text.hpp"

namespace runner {
namespace {

constexpr const char* kThreadsVariable = "QUARNEL_TEST_THREADS";
constexpr const char* kNoCaptureVariable = "QUARNEL_TEST_NOCAPTURE";

/// The --test-threads value, else the worker-count variable, else the
/// processors available; nothing (after a failure report) when the variable
/// holds no positive integer.
std::optional<std::size_t> worker_count(const Options& options, const RunEnvironment& environment,
                                        Streams& streams) {
    // The option wins, and the variable is then not read, so a bad value there goes unnoticed.
    if (options.test_threads) {
        return *options.test_threads;
    }
    if (const auto value = environment.get_env(kThreadsVariable)) {
        std::size_t count = 0;
        // parse_size returns a reason on failure, so a non-empty result means the text is no
        // integer. A parsed 0 is rejected as well.
        if (text::parse_size(*value, count) || count == 0) {
            report_bad_worker_count(streams, kThreadsVariable, *value);
            return std::nullopt;
        }
        return count;
    }
    if (const auto processors = environment.available_parallelism()) {
        // A reported count of 0 is raised to 1.
        return std::max<std::size_t>(*processors, 1);
    }
    return 1;
}

/// Capture is off when the variable holds valid UTF-8 other than "0".
bool capture_disabled_by_environment(const RunEnvironment& environment) {
    const auto value = environment.get_env(kNoCaptureVariable);
    // An unset variable, invalid UTF-8 or "0" leaves capture on; "1" or "yes" turns it off.
    return value && text::is_valid_utf8(*value) && *value != "0";
}

bool use_color(ColorChoice choice, bool capture, const RunEnvironment& environment) {
    switch (choice) {
        case ColorChoice::Auto:
            // With capture off, Auto gives no colour even on a terminal.
            return capture && environment.stdout_is_terminal;
        case ColorChoice::Always:
            return true;
        case ColorChoice::Never:
            return false;
    }
    // Reached only for a value outside the three enumerators.
    return false;
}

}  // namespace

int run(std::span<const std::string_view> args, std::span<const CheckDescriptor> registry,
        const RunEnvironment& environment) {
    Streams streams(environment);
    // "..." is the program name in the usage text when there are no arguments at all.
    const std::string_view program = args.empty() ? std::string_view("...") : args.front();
    const ParseResult parsed = parse_options(args.empty() ? args : args.subspan(1));
    if (const auto* error = std::get_if<ParseError>(&parsed)) {
        report_usage_error(streams, error->message);
        return kFailureStatus;
    }
    const Options& options = std::get<Options>(parsed);
    if (options.help) {
        return print_usage(streams, program) ? 0 : kFailureStatus;
    }

    const Selection selection = select(registry, options);
    // Listing comes before the worker count is settled, so a bad worker-count variable does not
    // stop --list.
    if (options.list) {
        return list_checks(streams, selection.checks, options.format) ? 0 : kFailureStatus;
    }

    const std::optional<std::size_t> workers = worker_count(options, environment, streams);
    if (!workers) {
        return kFailureStatus;
    }
    const RunSettings settings{
        .workers = *workers,
        .capture = !options.no_capture && !capture_disabled_by_environment(environment),
        .run_checks = options.run_checks(),
    };
    const ReportStyle style{
        .format = options.format,
        .color = use_color(options.color, settings.capture, environment),
        .multithreaded = settings.workers > 1,
        .show_output = options.show_output,
    };

    Reporter reporter(streams, style, selection.checks.size(), selection.filtered_out);
    // A log that cannot be opened ends the run before anything is reported.
    if (options.logfile && !reporter.open_log(*options.logfile)) {
        return kFailureStatus;
    }
    reporter.run_started();
    // A spawn failure returns at once, without finishing the report.
    if (!run_checks(selection.checks, settings, environment, streams, reporter)) {
        return kFailureStatus;
    }
    if (!reporter.finish()) {
        return kFailureStatus;
    }
    return reporter.any_failed() ? kFailureStatus : 0;
}

}  // namespace runner
