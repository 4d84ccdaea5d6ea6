// Variable-length unsigned integers: widths, mixed byte order, short sources.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <quarnel_dat/cursor.hpp>
#include <quarnel_dat/testkit/record_encoder.hpp>
#include <quarnel_dat/utils.hpp>

namespace {

using quarnel_dat::Cursor;
using quarnel_dat::testkit::encode_compressed_u32;
using quarnel_dat::testkit::IntForm;
using quarnel_dat::utils::read_compressed_u32;

// Formats each byte as two uppercase hex digits and a space, so {0xC0, 0x05} becomes "C0 05 ";
// four chars hold the two digits, the space and the terminator. Used to label each case in the
// trace.
std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    for (std::uint8_t b : bytes) {
        char buffer[4];
        std::snprintf(buffer, sizeof buffer, "%02X ", b);
        out += buffer;
    }
    return out;
}

// The top bits of the first byte pick the width: below 0x80 one byte, 0x80 to 0xBF two bytes, 0xC0
// and up four. Tracing {0xC1, 0x02, 0x03, 0x04}: 0xC1 minus 0xC0 and 0x02 give the upper half
// 0x0102, and 0x03, 0x04 read little-endian give 0x0403, so 0x01020403.
TEST(ReadCompressedU32, Table) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::optional<std::uint32_t> value;  // nullopt: a short read
        // Short cases put 0 here; it is not read for them.
        std::size_t consumed;                // checked on success
    };
    const Case cases[] = {
        {{0x00}, 0, 1},
        {{0x05}, 5, 1},
        {{0x7F}, 127, 1},
        {{0x80, 0x00}, 0, 2},
        {{0x80, 0x05}, 5, 2},
        {{0x80, 0x80}, 128, 2},
        {{0x81, 0x02}, 0x0102, 2},  // high byte first
        {{0xBF, 0xFF}, 0x3FFF, 2},
        {{0xC0, 0x00, 0x00, 0x00}, 0, 4},
        {{0xC0, 0x00, 0x05, 0x00}, 5, 4},
        {{0xC0, 0x01, 0x02, 0x03}, 0x00010302, 4},  // upper half big-endian, lower little
        {{0xC1, 0x02, 0x03, 0x04}, 0x01020403, 4},
        {{0xFF, 0xFF, 0xFF, 0xFF}, 0x3FFFFFFF, 4},
        // Only the integer is read; what follows stays for the caller.
        {{0x7F, 0xAA}, 127, 1},
        {{0x80, 0x80, 0xAA}, 128, 2},
        {{0xC0, 0x00, 0x05, 0x00, 0xAA}, 5, 4},
        // Short sources.
        {{}, std::nullopt, 0},
        {{0x81}, std::nullopt, 0},
        {{0xBF}, std::nullopt, 0},
        {{0xC0}, std::nullopt, 0},
        {{0xC0, 0x00}, std::nullopt, 0},
        {{0xC0, 0x00, 0x05}, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hex(c.bytes));
        Cursor cursor{std::span<const std::uint8_t>(c.bytes)};
        auto result = read_compressed_u32(cursor);
        if (c.value) {
            ASSERT_TRUE(result.has_value()) << result.error().message();
            EXPECT_EQ(*result, *c.value);
            EXPECT_EQ(cursor.position(), c.consumed);
        } else {
            // The streamed value is only evaluated when the assertion fails, that is, when a value
            // was read after all.
            ASSERT_FALSE(result.has_value()) << *result;
            // Every short source, however many bytes it has, gives the same message.
            EXPECT_EQ(result.error().message(), "failed to fill whole buffer");
        }
    }
}

// One, Two and Four force a width even for small values; Minimal picks the narrowest that fits.
TEST(ReadCompressedU32, ReadsBackEveryFormOfTheEncoder) {
    struct Case {
        std::uint32_t value;
        IntForm form;
        std::size_t width;
    };
    // 0x7F/0x80 and 0x3FFF/0x4000 sit on the width boundaries; 0x3FFFFFFF is the largest four-byte
    // value, which is why 0x12345678 is masked to 30 bits.
    const Case cases[] = {
        {0, IntForm::Minimal, 1},       {0x7F, IntForm::Minimal, 1},
        {0x80, IntForm::Minimal, 2},    {0x3FFF, IntForm::Minimal, 2},
        {0x4000, IntForm::Minimal, 4},  {0x3FFFFFFF, IntForm::Minimal, 4},
        {5, IntForm::One, 1},           {5, IntForm::Two, 2},
        {5, IntForm::Four, 4},          {0x3FFF, IntForm::Four, 4},
        {0x00ABCDEF, IntForm::Four, 4}, {0x12345678 & 0x3FFFFFFF, IntForm::Four, 4},
    };
    for (const Case& c : cases) {
        const auto bytes = encode_compressed_u32(c.value, c.form);
        SCOPED_TRACE(hex(bytes));
        ASSERT_EQ(bytes.size(), c.width);
        Cursor cursor{std::span<const std::uint8_t>(bytes)};
        auto result = read_compressed_u32(cursor);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, c.value);
        // The reader must stop exactly where the encoder's output ends.
        EXPECT_EQ(cursor.position(), c.width);
    }
    // Pins the encoder's bytes to the rows of the table above, so both tests describe one layout.
    EXPECT_EQ(encode_compressed_u32(5, IntForm::Four),
              (std::vector<std::uint8_t>{0xC0, 0x00, 0x05, 0x00}));
    EXPECT_EQ(encode_compressed_u32(0x00010302, IntForm::Four),
              (std::vector<std::uint8_t>{0xC0, 0x01, 0x02, 0x03}));
}

// One byte holds 7 bits, two hold 14 and four hold 30; one past each limit must throw, and so must
// 0x40000000 when no form is given.
TEST(EncodeCompressedU32, RejectsValuesTheWidthCannotHold) {
    EXPECT_THROW(encode_compressed_u32(0x80, IntForm::One), std::invalid_argument);
    EXPECT_THROW(encode_compressed_u32(0x4000, IntForm::Two), std::invalid_argument);
    EXPECT_THROW(encode_compressed_u32(0x40000000, IntForm::Four), std::invalid_argument);
    EXPECT_THROW(encode_compressed_u32(0x40000000), std::invalid_argument);
}

}  // namespace
