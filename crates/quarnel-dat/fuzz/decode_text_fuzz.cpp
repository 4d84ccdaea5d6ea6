// Fuzzes the decoding of stored text. The output is always well-formed UTF-8
// (no surrogates, no overlong forms, nothing above U+10FFFF). After a
// byte-order mark it is exactly what the Encoding Standard's UTF-8 or UTF-16
// decoder, written here step by step, gives for the rest of the bytes;
// without one every byte becomes one character: ASCII bytes themselves,
// A0 to FF the Latin-1 characters, 80 to 9F characters beyond ASCII.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <quarnel_dat/text.hpp>

namespace {

// The scalar values of `text`, or nothing if it is not well-formed UTF-8.
std::optional<std::vector<std::uint32_t>> scalars(std::span<const std::uint8_t> text) {
    std::vector<std::uint32_t> out;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::uint8_t b = text[i];
        // extra counts the continuation bytes after the lead, and min is the smallest scalar that
        // width may carry, so a smaller result is an overlong form.
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        std::uint32_t min = 0;
        if (b < 0x80) {
            cp = b;
        } else if (b >= 0xC2 && b <= 0xDF) {
            // Leads C0 and C1 are left out because they could only encode values below 0x80: C1 BF
            // would give (1 << 6) | 0x3F = 0x7F.
            extra = 1;
            cp = b & 0x1FU;
            min = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            extra = 2;
            cp = b & 0x0FU;
            min = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            // F4 is the highest lead, since F5 and up would start above U+10FFFF; F4 90 and higher
            // are still caught by the range check below.
            extra = 3;
            cp = b & 0x07U;
            min = 0x10000;
        } else {
            return std::nullopt;
        }
        // Since i < size, size - i - 1 never wraps, and comparing it with extra avoids adding to
        // i.
        if (text.size() - i - 1 < extra)
            return std::nullopt;
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((text[i + k] & 0xC0) != 0x80)
                return std::nullopt;
            cp = cp << 6 | (text[i + k] & 0x3FU);
        }
        // Rejects overlong forms (E0 80 80 gives 0, below 0x800), values past U+10FFFF and UTF-16
        // surrogate halves.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return std::nullopt;
        out.push_back(cp);
        i += 1 + extra;
    }
    return out;
}

// Encodes one scalar with no checks of its own; here it gets bytes, U+FFFD, UTF-16 units outside
// the surrogate range, combined pairs, or sequences the bounds below allowed.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | cp >> 6));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | cp >> 12));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | cp >> 18));
        out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The character that stands in for each decoding error in both reference decoders.
constexpr std::uint32_t kReplacement = 0xFFFD;

// The Encoding Standard's UTF-8 decoder, byte by byte, errors replaced.
std::string standard_utf8(std::span<const std::uint8_t> bytes) {
    std::string out;
    std::uint32_t cp = 0;
    unsigned needed = 0;
    unsigned seen = 0;
    // lower and upper bound the next continuation byte; they are narrowed only for the first one
    // after E0, ED, F0 or F4, which keeps out overlong forms, surrogates and values above U+10FFFF
    // without checking cp at the end.
    std::uint8_t lower = 0x80;
    std::uint8_t upper = 0xBF;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t byte = bytes[i];
        if (needed == 0) {
            ++i;
            if (byte <= 0x7F) {
                append_utf8(out, byte);
            } else if (byte >= 0xC2 && byte <= 0xDF) {
                needed = 1;
                cp = byte & 0x1FU;
            } else if (byte >= 0xE0 && byte <= 0xEF) {
                if (byte == 0xE0)
                    lower = 0xA0;
                if (byte == 0xED)
                    upper = 0x9F;
                needed = 2;
                cp = byte & 0x0FU;
            } else if (byte >= 0xF0 && byte <= 0xF4) {
                if (byte == 0xF0)
                    lower = 0x90;
                if (byte == 0xF4)
                    upper = 0x8F;
                needed = 3;
                cp = byte & 0x07U;
            } else {
                append_utf8(out, kReplacement);
            }
            continue;
        }
        // A byte outside the bounds ends the pending sequence with one replacement: E2 41 gives
        // U+FFFD and then A.
        if (byte < lower || byte > upper) {
            // The byte is not consumed: it starts afresh.
            cp = needed = seen = 0;
            lower = 0x80;
            upper = 0xBF;
            append_utf8(out, kReplacement);
            continue;
        }
        ++i;
        // Only the first continuation byte has narrowed bounds, so later ones go back to 80 to BF.
        lower = 0x80;
        upper = 0xBF;
        cp = cp << 6 | (byte & 0x3FU);
        if (++seen == needed) {
            append_utf8(out, cp);
            cp = needed = seen = 0;
        }
    }
    // Input that ends inside a sequence gives one replacement for the whole unfinished sequence,
    // not one per byte.
    if (needed != 0)
        append_utf8(out, kReplacement);
    return out;
}

// The Encoding Standard's UTF-16 decoder (shared by both byte orders).
std::string standard_utf16(std::span<const std::uint8_t> bytes, bool big_endian) {
    std::string out;
    // lead_byte holds the first byte of a code unit; lead_surrogate holds a high surrogate waiting
    // for its low half.
    std::optional<std::uint8_t> lead_byte;
    std::optional<std::uint32_t> lead_surrogate;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t byte = bytes[i++];
        if (!lead_byte) {
            lead_byte = byte;
            continue;
        }
        // Bytes 3D D8 give 0xD83D little-endian and 0x3DD8 big-endian.
        const std::uint32_t unit = big_endian ? (std::uint32_t{*lead_byte} << 8) + byte
                                              : (std::uint32_t{byte} << 8) + *lead_byte;
        lead_byte.reset();
        if (lead_surrogate) {
            const std::uint32_t lead = *lead_surrogate;
            lead_surrogate.reset();
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                // Lead 0xD83D and unit 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                append_utf8(out, 0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
                continue;
            }
            // The unit's two bytes go back to the input; the lead was an error.
            i -= 2;
            // The replacement stands for the lone lead; the rewound unit is decoded afresh, so a
            // second high surrogate can start its own pair.
            append_utf8(out, kReplacement);
            continue;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            lead_surrogate = unit;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            append_utf8(out, kReplacement);
        } else {
            append_utf8(out, unit);
        }
    }
    // Even when an odd trailing byte and a pending high surrogate both remain, only one
    // replacement is added.
    if (lead_byte || lead_surrogate)
        append_utf8(out, kReplacement);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    const std::string text = quarnel_dat::decode_text(input);
    // The decoded string's chars are viewed as bytes, so well-formedness is checked on exactly
    // what decode_text returned.
    const auto out =
        scalars(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!out)
        std::abort();

    // The UTF-8 mark is tested first; the bytes after it must decode exactly as the reference
    // decoder does.
    if (size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) {
        if (text != standard_utf8(input.subspan(3)))
            std::abort();
    } else if (size >= 2 &&
               ((data[0] == 0xFF && data[1] == 0xFE) || (data[0] == 0xFE && data[1] == 0xFF))) {
        // FE FF selects big-endian and FF FE little-endian; the two mark bytes are dropped before
        // decoding.
        if (text != standard_utf16(input.subspan(2), data[0] == 0xFE))
            std::abort();
    } else {
        // Without a mark each input byte must give exactly one scalar, so the counts must match.
        if (out->size() != size)
            std::abort();
        for (std::size_t i = 0; i < size; ++i) {
            const std::uint32_t cp = (*out)[i];
            // Bytes below 0x80 and from 0xA0 up must map to the same code point; 0x80 to 0x9F only
            // need some code point beyond ASCII, as which one is left open.
            const bool fine = data[i] < 0x80 || data[i] >= 0xA0 ? cp == data[i] : cp >= 0x80;
            if (!fine)
                std::abort();
        }
    }
    return 0;
}
