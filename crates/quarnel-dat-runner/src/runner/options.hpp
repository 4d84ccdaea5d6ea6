#pragma once

// The check runner's command line: a pure parser from arguments to options
// (or an error message), and the usage text. No <source_location> here: the
// fuzz build (clang 14) links it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace runner {

enum class ColorChoice : std::uint8_t { Auto, Always, Never };
enum class OutputFormat : std::uint8_t { Pretty, Terse };
enum class RunIgnored : std::uint8_t {
    No,   ///< ignored checks are reported ignored
    Yes,  ///< --include-ignored: run them with the others
    Only  ///< --ignored: run only them
};

struct Options {
    /// -h/--help: print the usage text and stop; no other field is filled in.
    bool help = false;
    bool list = false;
    bool exact = false;
    bool bench = false;       ///< --bench
    bool test = false;        ///< --test
    bool no_capture = false;  ///< --no-capture/--nocapture (the environment is the run's business)
    bool show_output = false;
    RunIgnored run_ignored = RunIgnored::No;
    ColorChoice color = ColorChoice::Auto;
    OutputFormat format = OutputFormat::Pretty;  ///< -q applied when --format was absent
    std::optional<std::size_t> test_threads;     ///< positive when present
    std::optional<std::string> logfile;
    std::vector<std::string> filters;
    std::vector<std::string> skip;

    /// Checks run (rather than being reported ignored) unless only --bench was given.
    bool run_checks() const { return !bench || test; }

    bool operator==(const Options&) const = default;
};

struct ParseError {
    std::string message;  ///< without the "error: " prefix
    bool operator==(const ParseError&) const = default;
};

using ParseResult = std::variant<Options, ParseError>;

/// Parses the arguments that follow the program's path.
ParseResult parse_options(std::span<const std::string_view> args);
ParseResult parse_options(std::span<const std::string> args);

/// The text printed for -h/--help, ending in a line end. `program` is the
/// program's path, or "..." when there is none.
std::string usage_text(std::string_view program);

}  // namespace runner
