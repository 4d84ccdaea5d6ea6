#include "text_internal/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace quarnel_dat::text_internal {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

/// Length of the well-formed UTF-8 sequence at `at`, or 0 if there is none.
/// On 0, `invalid_length` is the length of the maximal ill-formed part to
/// replace (at least 1).
std::size_t sequence_at(std::string_view bytes, std::size_t at, std::size_t& invalid_length) {
    const auto lead = static_cast<unsigned char>(bytes[at]);
    invalid_length = 1;
    if (lead < 0x80) {
        return 1;
    }
    // How many continuation bytes the lead asks for, and the range the first
    // of them must fall in (overlong forms, surrogates and values above
    // U+10FFFF are refused there); the others take 80..BF.
    std::size_t continuation = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuation = 1;
    } else if (lead == 0xE0) {
        continuation = 2;
        low = 0xA0;
    } else if (lead == 0xED) {
        continuation = 2;
        high = 0x9F;
    } else if (lead >= 0xE1 && lead <= 0xEF) {
        continuation = 2;
    } else if (lead == 0xF0) {
        continuation = 3;
        low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        continuation = 3;
    } else if (lead == 0xF4) {
        continuation = 3;
        high = 0x8F;
    } else {
        return 0;
    }
    std::size_t next = at + 1;
    for (std::size_t got = 0; got < continuation; ++got, ++next) {
        if (next >= bytes.size()) {
            invalid_length = next - at;
            return 0;
        }
        const auto byte = static_cast<unsigned char>(bytes[next]);
        const unsigned char min = got == 0 ? low : 0x80;
        const unsigned char max = got == 0 ? high : 0xBF;
        if (byte < min || byte > max) {
            invalid_length = next - at;
            return 0;
        }
    }
    return continuation + 1;
}

/// The code point of a well-formed sequence.
std::uint32_t decode(std::string_view sequence) {
    const auto lead = static_cast<unsigned char>(sequence[0]);
    if (sequence.size() == 1) {
        return lead;
    }
    std::uint32_t value = lead & (0x7Fu >> sequence.size());
    for (std::size_t i = 1; i < sequence.size(); ++i) {
        value = (value << 6) | (static_cast<unsigned char>(sequence[i]) & 0x3Fu);
    }
    return value;
}

std::string escaped_byte(unsigned char byte) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(byte));
    return buffer;
}

/// The escape of one code point inside a quoted form, or empty when it
/// stands as it is. `quote` is the quotation mark that needs escaping.
std::string escape(std::uint32_t code_point, char quote) {
    switch (code_point) {
        case '\t':
            return "\\t";
        case '\r':
            return "\\r";
        case '\n':
            return "\\n";
        case '\\':
            return "\\\\";
        case '\0':
            return "\\0";
        default:
            break;
    }
    if (code_point == static_cast<unsigned char>(quote)) {
        return std::string("\\") + quote;
    }
    // C0 and C1 control characters and DEL would disturb a terminal.
    if (code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F)) {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(code_point));
        return buffer;
    }
    return {};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t invalid = 0;
        const std::size_t length = sequence_at(bytes, at, invalid);
        if (length == 0) {
            return false;
        }
        at += length;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t invalid = 0;
        const std::size_t length = sequence_at(bytes, at, invalid);
        if (length == 0) {
            out += kReplacement;
            at += invalid;
        } else {
            out.append(bytes.substr(at, length));
            at += length;
        }
    }
    return out;
}

std::string debug_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t invalid = 0;
        const std::size_t length = sequence_at(text, at, invalid);
        if (length == 0) {
            // Byte by byte, so every byte of a broken sequence is seen.
            out += escaped_byte(static_cast<unsigned char>(text[at]));
            ++at;
            continue;
        }
        const std::string_view sequence = text.substr(at, length);
        const std::string escaped = escape(decode(sequence), '"');
        if (escaped.empty()) {
            out.append(sequence);
        } else {
            out += escaped;
        }
        at += length;
    }
    out += '"';
    return out;
}

std::string debug_char(char value) {
    const auto byte = static_cast<unsigned char>(value);
    if (byte >= 0x80) {
        return "'" + escaped_byte(byte) + "'";
    }
    const std::string escaped = escape(byte, '\'');
    return "'" + (escaped.empty() ? std::string(1, value) : escaped) + "'";
}

}  // namespace quarnel_dat::text_internal
