#pragma once

// Small text helpers shared by the library's renderings; <format> is not
// available in the standard libraries this builds with.

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarnel_dat::detail {

/// printf into a std::string.
[[gnu::format(printf, 1, 2)]] std::string format(const char* fmt, ...);

/// Eight upper-case hexadecimal digits, zero-padded, no prefix.
std::string hex8(std::uint32_t value);

/// Double-quoted with escapes: \" \\ \n \r \t \0, other control characters as
/// \u{..}, bytes that are not valid UTF-8 as \x.. .
std::string debug_quote(std::string_view text);

/// UTF-8 text with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace quarnel_dat::detail
