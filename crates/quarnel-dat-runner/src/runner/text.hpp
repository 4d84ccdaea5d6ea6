#pragma once

// Text helpers of the check runner. Free of <source_location>, so the option
// parser (which the clang 14 fuzz build compiles) can use them too.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "text_internal/utf8.hpp"

namespace runner::text {

// Validity, lossy conversion and quoted forms, shared with the library so
// that both show a text the same way.
using quarnel_dat::text_internal::debug_char;
using quarnel_dat::text_internal::debug_quote;
using quarnel_dat::text_internal::is_valid_utf8;
using quarnel_dat::text_internal::lossy_utf8;

/// "count word" with the plain plural: "1 test", "0 tests", "4 tests".
std::string plural(std::size_t count, std::string_view word);

/// Parses a non-negative machine-size integer: an optional '+', then decimal
/// digits. Returns nothing on success, else the reason ("cannot parse integer
/// from empty string", "invalid digit found in string", "number too large to
/// fit in target type").
std::optional<std::string> parse_size(std::string_view text, std::size_t& value);

/// The system's text for an errno value, with its number:
/// "No such file or directory (os error 2)".
std::string os_error(int error);

/// Seconds with exactly two decimals and an "s": "0.42s".
std::string seconds_2dp(double seconds);

}  // namespace runner::text
