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
    const runner::ParseResult again = runner::parse_options(runner::to_args(options));
    const auto* reparsed = std::get_if<runner::Options>(&again);
    if (reparsed == nullptr || *reparsed != options) {
        std::abort();
    }
    return 0;
}
