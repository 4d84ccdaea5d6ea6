#pragma once

// Little-endian loads from raw bytes. The caller has checked that the bytes
// are there; these only assemble them, whatever the host's byte order.

#include <cstdint>

namespace quarnel_dat::detail {

constexpr std::uint16_t load_u16_le(const std::uint8_t* p) noexcept {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

constexpr std::uint32_t load_u32_le(const std::uint8_t* p) noexcept {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace quarnel_dat::detail
