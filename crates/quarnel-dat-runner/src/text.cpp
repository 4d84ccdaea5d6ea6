/*
 * Small, stateless formatting and parsing helpers; each returns a new string.
 */
#include "runner/text.hpp"

#include <cstdio>
#include <cstring>
#include <limits>

namespace runner::text {

std::string plural(std::size_t count, std::string_view word) {
    std::string out = std::to_string(count) + " " + std::string(word);
    if (count != 1) {
        out += 's';
    }
    return out;
}

std::string os_error(int error) {
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not be `buffer`.
    const char* message = strerror_r(error, buffer, sizeof buffer);
    return std::string(message) + " (os error " + std::to_string(error) + ")";
}

std::string seconds_2dp(double seconds) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2fs", seconds);
    return buffer;
}

// Digits are checked left to right, so "99999999999999999999x" reports overflow before reaching
// the x.
std::optional<std::string> parse_size(std::string_view text, std::size_t& value) {
    if (text.empty()) {
        return "cannot parse integer from empty string";
    }
    std::string_view digits = text;
    if (text[0] == '+') {
        digits.remove_prefix(1);
        if (digits.empty()) {
            return "invalid digit found in string";
        }
    }
    std::size_t result = 0;
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return "invalid digit found in string";
        }
        const auto digit = static_cast<std::size_t>(c - '0');
        // This tests for overflow without overflowing: result*10+digit fits only when result <=
        // (max-digit)/10. With a 64-bit size_t, at the last digit of 18446744073709551616 the
        // result is 1844674407370955161, while the bound for digit 6 is 1844674407370955160, so it
        // fails. Digit 5 passes and gives the maximum.
        if (result > (kMax - digit) / 10) {
            return "number too large to fit in target type";
        }
        result = result * 10 + digit;
    }
    value = result;
    return std::nullopt;
}

}  // namespace runner::text
