#pragma once

// Text helpers of the check runner. Free of <source_location>, so the option
// parser (which the clang 14 fuzz build compiles) can use them too.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace runner::text {

/// UTF-8 text with every invalid sequence (each maximal ill-formed part)
/// replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

/// Whether `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

/// Double-quoted, with \" \\ \n \r \t \0 escaped, other control characters as
/// \u{..} and bytes that are not valid UTF-8 as \x.. .
std::string debug_quote(std::string_view text);

/// Single-quoted form of one byte: 'a', '\'', '\n', '\u{1b}', '\xff'.
std::string debug_char(char value);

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
