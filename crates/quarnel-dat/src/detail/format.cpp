/*
 * Renders printf-style format strings into std::string and gives the digits-only hex form of a
 * 32-bit value.
 */
#include "detail/format.hpp"

#include <cstdio>

#include "quarnel_dat/file_id.hpp"

namespace quarnel_dat::detail {

std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list copy;
    va_copy(copy, args);
    // Measures on a copy, because one vsnprintf pass spends a va_list.
    const int needed = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out;
    if (needed > 0) {
        out.resize(static_cast<std::size_t>(needed));
        std::vsnprintf(out.data(), out.size() + 1, fmt, args);
    }
    va_end(args);
    return out;
}

std::string hex8(std::uint32_t value) {
    return hex_id(value).substr(2);
}

}  // namespace quarnel_dat::detail
