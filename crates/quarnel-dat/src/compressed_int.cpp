#include <cstdint>

#include "quarnel_dat/compressed_int.hpp"

namespace quarnel_dat::utils {

Result<std::uint32_t, ReaderError> read_compressed_u32(Cursor& reader) {
    auto b0 = reader.read_u8();
    if (!b0)
        return std::move(b0).error();
    if ((*b0 & 0x80) == 0)
        return std::uint32_t{*b0};

    auto b1 = reader.read_u8();
    if (!b1)
        return std::move(b1).error();
    const std::uint32_t high = (std::uint32_t{*b0} & 0x3F) << 8 | *b1;
    if ((*b0 & 0x40) == 0)
        return high;

    // The four-byte form keeps its upper half high byte first but its lower
    // half little-endian.
    auto low = reader.read_u16_le();
    if (!low)
        return std::move(low).error();
    return high << 16 | *low;
}

}  // namespace quarnel_dat::utils
