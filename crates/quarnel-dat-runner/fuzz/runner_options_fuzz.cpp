// Fuzzes the check runner's command-line parser: the input, split on NUL
// bytes, is the argument list. Invariants: no crash; an error is a non-empty
// message; a parse is deterministic; the canonical command line of parsed
// options parses back into the same options; a leading --exact is honoured.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "runner/options.hpp"

namespace {

using runner::ColorChoice;
using runner::Options;
using runner::OutputFormat;
using runner::RunIgnored;

/// A command line that parses back into `options` (the help flag alone when
/// set): every field in its canonical spelling.
std::vector<std::string> to_args(const Options& options) {
    if (options.help) {
        return {"--help"};
    }
    std::vector<std::string> args;
    const auto flag = [&](bool on, const char* name) {
        if (on) {
            args.emplace_back(name);
        }
    };
    flag(options.list, "--list");
    flag(options.exact, "--exact");
    flag(options.bench, "--bench");
    flag(options.test, "--test");
    flag(options.no_capture, "--no-capture");
    flag(options.show_output, "--show-output");
    flag(options.run_ignored == RunIgnored::Yes, "--include-ignored");
    flag(options.run_ignored == RunIgnored::Only, "--ignored");
    flag(options.color == ColorChoice::Always, "--color=always");
    flag(options.color == ColorChoice::Never, "--color=never");
    flag(options.format == OutputFormat::Terse, "--format=terse");
    if (options.test_threads) {
        args.push_back("--test-threads=" + std::to_string(*options.test_threads));
    }
    // The two-argument form carries any value, even one starting with '-'.
    if (options.logfile) {
        args.emplace_back("--logfile");
        args.push_back(*options.logfile);
    }
    for (const std::string& skip : options.skip) {
        args.emplace_back("--skip");
        args.push_back(skip);
    }
    if (!options.filters.empty()) {
        args.emplace_back("--");
        args.insert(args.end(), options.filters.begin(), options.filters.end());
    }
    return args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args;
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    if (size > 0) {
        args.push_back(current);
    }

    const runner::ParseResult result = runner::parse_options(args);
    if (runner::parse_options(args) != result) {
        std::abort();
    }
    if (const auto* error = std::get_if<runner::ParseError>(&result)) {
        if (error->message.empty()) {
            std::abort();
        }
        return 0;
    }
    const runner::Options& options = std::get<runner::Options>(result);
    if (options.test_threads && *options.test_threads == 0) {
        std::abort();
    }
    if (!options.help && !args.empty() && args.front() == "--exact" && !options.exact) {
        std::abort();
    }
    const runner::ParseResult again = runner::parse_options(to_args(options));
    const auto* reparsed = std::get_if<runner::Options>(&again);
    if (reparsed == nullptr || *reparsed != options) {
        std::abort();
    }
    return 0;
}
