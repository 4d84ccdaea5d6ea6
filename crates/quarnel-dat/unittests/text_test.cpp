// Decoding stored text: windows-1252 unless a byte-order mark says UTF-8 or
// UTF-16, with U+FFFD for malformed sequences. Output is UTF-8.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <quarnel_dat/text.hpp>

namespace {

using quarnel_dat::decode_text;

std::string decode(const std::vector<std::uint8_t>& bytes) {
    return decode_text(bytes);
}

// Escapes non-ASCII so failures show the UTF-8 bytes.
std::string escaped(const std::string& text) {
    std::string out;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\x%02X", c);
            out += buffer;
        }
    }
    return out;
}

#define FFFD "\xEF\xBF\xBD"

TEST(DecodeText, Table) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::string expected;
    };
    const Case cases[] = {
        {"empty", {}, ""},
        {"ASCII", {'H', 'i', ' ', '!', 0x7F, 0x00, 0x0A}, std::string("Hi !\x7F\0\n", 7)},
        {"euro between letters",
         {0x41, 0x80, 0x42},
         "A\xE2\x82\xAC"
         "B"},
        {"Latin-1 range", {0xA0, 0xC9, 0xFF}, "\xC2\xA0\xC3\x89\xC3\xBF"},
        // Byte-order marks: the mark is dropped, the rest decoded accordingly.
        {"UTF-8 mark only", {0xEF, 0xBB, 0xBF}, ""},
        {"UTF-8 mark", {0xEF, 0xBB, 0xBF, 0x41}, "A"},
        {"UTF-8 mark, multibyte", {0xEF, 0xBB, 0xBF, 0xE2, 0x82, 0xAC}, "\xE2\x82\xAC"},
        {"UTF-8 mark twice", {0xEF, 0xBB, 0xBF, 0xEF, 0xBB, 0xBF}, "\xEF\xBB\xBF"},
        {"UTF-16LE mark only", {0xFF, 0xFE}, ""},
        {"UTF-16LE", {0xFF, 0xFE, 0x41, 0x00, 0xAC, 0x20}, "A\xE2\x82\xAC"},
        {"UTF-16LE pair", {0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE}, "\xF0\x9F\x98\x80"},
        {"UTF-16BE mark only", {0xFE, 0xFF}, ""},
        {"UTF-16BE", {0xFE, 0xFF, 0x00, 0x41, 0x20, 0xAC}, "A\xE2\x82\xAC"},
        {"UTF-16BE pair", {0xFE, 0xFF, 0xD8, 0x3D, 0xDE, 0x00}, "\xF0\x9F\x98\x80"},
        // Only complete marks count; a partial one is windows-1252 text.
        {"partial UTF-8 mark", {0xEF, 0xBB}, "\xC3\xAF\xC2\xBB"},
        {"lone FF", {0xFF}, "\xC3\xBF"},
        {"FE then FE", {0xFE, 0xFE}, "\xC3\xBE\xC3\xBE"},
        // Malformed UTF-8: one U+FFFD per maximal subpart.
        {"UTF-8 stray continuation", {0xEF, 0xBB, 0xBF, 0x80, 0x41}, FFFD "A"},
        {"UTF-8 truncated 3-byte", {0xEF, 0xBB, 0xBF, 0xE2, 0x82}, FFFD},
        {"UTF-8 truncated then ASCII", {0xEF, 0xBB, 0xBF, 0xE2, 0x82, 0x41}, FFFD "A"},
        {"UTF-8 overlong", {0xEF, 0xBB, 0xBF, 0xC0, 0xAF}, FFFD FFFD},
        {"UTF-8 surrogate", {0xEF, 0xBB, 0xBF, 0xED, 0xA0, 0x80}, FFFD FFFD FFFD},
        {"UTF-8 above U+10FFFF", {0xEF, 0xBB, 0xBF, 0xF4, 0x90, 0x80, 0x80}, FFFD FFFD FFFD FFFD},
        {"UTF-8 truncated 4-byte", {0xEF, 0xBB, 0xBF, 0xF0, 0x9F, 0x98}, FFFD},
        {"UTF-8 invalid lead", {0xEF, 0xBB, 0xBF, 0xFF, 0x41}, FFFD "A"},
        // Malformed UTF-16: lone surrogates and an odd trailing byte.
        {"UTF-16LE odd byte", {0xFF, 0xFE, 0x41}, FFFD},
        {"UTF-16LE odd byte after unit", {0xFF, 0xFE, 0x41, 0x00, 0x42}, "A" FFFD},
        {"UTF-16LE lone low surrogate", {0xFF, 0xFE, 0x00, 0xDC, 0x41, 0x00}, FFFD "A"},
        {"UTF-16LE lead then letter", {0xFF, 0xFE, 0x3D, 0xD8, 0x41, 0x00}, FFFD "A"},
        {"UTF-16LE lead then lead",
         {0xFF, 0xFE, 0x3D, 0xD8, 0x3D, 0xD8, 0x00, 0xDE},
         FFFD "\xF0\x9F\x98\x80"},
        {"UTF-16LE lead at end", {0xFF, 0xFE, 0x41, 0x00, 0x3D, 0xD8}, "A" FFFD},
        // A pending lead and an odd byte end together: a single error.
        {"UTF-16LE lead and odd byte", {0xFF, 0xFE, 0x3D, 0xD8, 0x41}, FFFD},
        {"UTF-16BE odd byte", {0xFE, 0xFF, 0x00, 0x41, 0x00}, "A" FFFD},
        {"UTF-16BE lone low surrogate", {0xFE, 0xFF, 0xDC, 0x00}, FFFD},
        {"UTF-16BE lead then letter", {0xFE, 0xFF, 0xD8, 0x3D, 0x00, 0x41}, FFFD "A"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escaped(decode(c.bytes)), escaped(c.expected)) << c.what;
    }
}

TEST(DecodeText, Windows1252HighControlRow) {
    // Every byte 0x80..0x9F, including the five the code page leaves
    // unassigned, which decode to the C1 control of the same value.
    const char16_t expected[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  //
        0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  //
        0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  //
        0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
    };
    for (unsigned byte = 0x80; byte <= 0x9F; ++byte) {
        const char16_t cp = expected[byte - 0x80];
        std::string utf8;
        if (cp < 0x800) {
            utf8 = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
        } else {
            utf8 = {static_cast<char>(0xE0 | (cp >> 12)),
                    static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                    static_cast<char>(0x80 | (cp & 0x3F))};
        }
        EXPECT_EQ(escaped(decode({static_cast<std::uint8_t>(byte)})), escaped(utf8))
            << "byte " << byte;
    }
}

TEST(DecodeText, EveryByteOutsideTheControlRowIsItsOwnCodePoint) {
    for (unsigned byte = 0; byte <= 0xFF; ++byte) {
        if (byte >= 0x80 && byte <= 0x9F)
            continue;
        std::string utf8;
        if (byte < 0x80) {
            utf8 = std::string(1, static_cast<char>(byte));
        } else {
            utf8 = {static_cast<char>(0xC0 | (byte >> 6)), static_cast<char>(0x80 | (byte & 0x3F))};
        }
        // Placed after a letter so no byte-order mark can form.
        EXPECT_EQ(escaped(decode({'x', static_cast<std::uint8_t>(byte)})), escaped("x" + utf8))
            << "byte " << byte;
    }
}

}  // namespace
