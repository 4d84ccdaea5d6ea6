#pragma once

// File ids as text: "0x" and eight upper-case hexadecimal digits, the way
// every message and listing writes them ("0x27000001").

#include <cstdint>
#include <string>

namespace quarnel_dat {

/// Characters `write_hex_id` writes.
inline constexpr std::size_t kHexIdLength = 10;

/// Writes `id` as "0x" and eight upper-case hexadecimal digits into
/// out[0] to out[9]; no terminator. Allocates nothing, for listings of many ids.
inline void write_hex_id(char* out, std::uint32_t id) noexcept {
    constexpr char kDigits[] = "0123456789ABCDEF";
    out[0] = '0';
    out[1] = 'x';
    for (std::size_t i = kHexIdLength; i-- > 2; id >>= 4)
        out[i] = kDigits[id & 0xFU];
}

/// `id` as "0x" and eight upper-case hexadecimal digits: "0x27000001".
inline std::string hex_id(std::uint32_t id) {
    std::string text(kHexIdLength, '0');
    write_hex_id(text.data(), id);
    return text;
}

}  // namespace quarnel_dat
