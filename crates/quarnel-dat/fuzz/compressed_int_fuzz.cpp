// Fuzzes compressed integers: the input is read as a run of them until a read
// fails. Each value and width must match the format's rules, a failure may
// come only when the bytes run out, and the cursor never passes the end.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <quarnel_dat/cursor.hpp>
#include <quarnel_dat/utils.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quarnel_dat::Cursor cursor(std::span<const std::uint8_t>(data, size));
    std::size_t at = 0;
    while (true) {
        auto value = quarnel_dat::utils::read_compressed_u32(cursor);
        if (cursor.position() > size)
            std::abort();
        const std::size_t width = at >= size               ? 1
                                  : (data[at] & 0x80) == 0 ? 1
                                  : (data[at] & 0x40) == 0 ? 2
                                                           : 4;
        if (!value) {
            if (size - at >= width)
                std::abort();  // the bytes were there
            if (value.error().message() != "failed to fill whole buffer")
                std::abort();
            return 0;
        }
        if (size - at < width || cursor.position() != at + width)
            std::abort();
        std::uint32_t expected = data[at];
        if (width == 2)
            expected = (std::uint32_t{data[at]} & 0x3F) * 256 + data[at + 1];
        if (width == 4) {
            expected = (std::uint32_t{data[at]} & 0x3F) * 0x1000000 +
                       std::uint32_t{data[at + 1]} * 0x10000 + data[at + 2] +
                       std::uint32_t{data[at + 3]} * 256;
        }
        if (*value != expected || *value > 0x3FFFFFFF)
            std::abort();
        at += width;
    }
}
