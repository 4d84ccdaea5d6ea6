#include "quarnel_dat/text.hpp"

#include <initializer_list>
#include <string_view>

#include "detail/format.hpp"

namespace quarnel_dat {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// windows-1252 bytes 0x80..0x9F. The five bytes the code page leaves
// unassigned decode to the C1 control of the same value, as browsers do.
constexpr char16_t kC1Row[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  //
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  //
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  //
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Appends one scalar value (never a surrogate) as UTF-8.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::uint32_t windows_1252(std::uint8_t byte) {
    if (byte >= 0x80 && byte < 0xA0)
        return kC1Row[byte - 0x80];
    return byte;  // ASCII, and A0..FF are Latin-1
}

std::string decode_windows_1252(std::span<const std::uint8_t> bytes) {
    // Sized exactly up front: names are decoded once per entry of every record.
    std::size_t length = 0;
    for (std::uint8_t byte : bytes) {
        const std::uint32_t cp = windows_1252(byte);
        length += cp < 0x80 ? 1 : cp < 0x800 ? 2 : 3;
    }
    std::string out;
    out.reserve(length);
    for (std::uint8_t byte : bytes)
        append_utf8(out, windows_1252(byte));
    return out;
}

// The Encoding Standard's UTF-16 decoder, over a complete input.
std::string decode_utf16(std::span<const std::uint8_t> bytes, bool big_endian) {
    std::string out;
    out.reserve(bytes.size() / 2 * 3 + kReplacement.size());
    std::uint32_t lead_surrogate = 0;  // 0: none pending
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        const std::uint32_t unit = big_endian ? (std::uint32_t{bytes[i]} << 8 | bytes[i + 1])
                                              : (std::uint32_t{bytes[i + 1]} << 8 | bytes[i]);
        if (lead_surrogate != 0) {
            const std::uint32_t lead = lead_surrogate;
            lead_surrogate = 0;
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
                continue;
            }
            // The unpaired lead is an error; this unit starts afresh.
            out += kReplacement;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            lead_surrogate = unit;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            out += kReplacement;
        } else {
            append_utf8(out, unit);
        }
    }
    // A pending lead surrogate, an odd final byte, or both: one error at the end.
    if (lead_surrogate != 0 || i < bytes.size())
        out += kReplacement;
    return out;
}

bool starts_with(std::span<const std::uint8_t> bytes, std::initializer_list<std::uint8_t> mark) {
    if (bytes.size() < mark.size())
        return false;
    std::size_t i = 0;
    for (std::uint8_t byte : mark) {
        if (bytes[i++] != byte)
            return false;
    }
    return true;
}

}  // namespace

std::string decode_text(std::span<const std::uint8_t> bytes) {
    if (starts_with(bytes, {0xEF, 0xBB, 0xBF})) {
        const auto rest = bytes.subspan(3);
        return detail::lossy_utf8(
            std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
    }
    if (starts_with(bytes, {0xFF, 0xFE}))
        return decode_utf16(bytes.subspan(2), false);
    if (starts_with(bytes, {0xFE, 0xFF}))
        return decode_utf16(bytes.subspan(2), true);
    return decode_windows_1252(bytes);
}

}  // namespace quarnel_dat
