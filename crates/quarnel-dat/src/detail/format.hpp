#pragma once

// Small text helpers shared by the library's renderings; <format> is not
// available in the standard libraries this builds with.

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

#include "text_internal/utf8.hpp"

namespace quarnel_dat::detail {

/// printf into a std::string.
[[gnu::format(printf, 1, 2)]] std::string format(const char* fmt, ...);

/// Eight upper-case hexadecimal digits, zero-padded, no prefix.
std::string hex8(std::uint32_t value);

// The quoted form of texts and the lossy UTF-8 conversion are shared with the
// check runner, so both show a text the same way.
using text_internal::debug_quote;
using text_internal::lossy_utf8;

}  // namespace quarnel_dat::detail
