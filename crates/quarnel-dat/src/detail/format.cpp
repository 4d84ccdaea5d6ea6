#include "detail/format.hpp"

#include <cstdio>
#include <vector>

namespace quarnel_dat::detail {

std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list copy;
    va_copy(copy, args);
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
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out(8, '0');
    for (int i = 7; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = digits[value & 0xF];
        value >>= 4;
    }
    return out;
}

namespace {

// What a UTF-8 lead byte asks of the bytes after it: how many continuation
// bytes, and the accepted range of the first one (the rest take 80..BF).
struct Lead {
    std::size_t need;  // continuation bytes; 0 for ASCII
    bool valid;        // false for bytes that never start a sequence
    unsigned char lower;
    unsigned char upper;
};

Lead classify_lead(unsigned char b0) {
    if (b0 < 0x80)
        return {0, true, 0x80, 0xBF};
    if (b0 >= 0xC2 && b0 <= 0xDF)
        return {1, true, 0x80, 0xBF};
    if (b0 == 0xE0)
        return {2, true, 0xA0, 0xBF};
    if (b0 == 0xED)
        return {2, true, 0x80, 0x9F};
    if (b0 >= 0xE1 && b0 <= 0xEF)
        return {2, true, 0x80, 0xBF};
    if (b0 == 0xF0)
        return {3, true, 0x90, 0xBF};
    if (b0 == 0xF4)
        return {3, true, 0x80, 0x8F};
    if (b0 >= 0xF1 && b0 <= 0xF3)
        return {3, true, 0x80, 0xBF};
    return {0, false, 0, 0};
}

// Bytes of the maximal subpart at the start of `bytes`: the whole sequence
// when it is valid (`complete` set), otherwise the lead byte plus every
// continuation byte that was still acceptable.
std::size_t scan_sequence(std::string_view bytes, bool& complete) {
    const Lead lead = classify_lead(static_cast<unsigned char>(bytes[0]));
    complete = false;
    if (!lead.valid)
        return 1;
    unsigned char lower = lead.lower;
    unsigned char upper = lead.upper;
    std::size_t i = 1;
    for (; i <= lead.need; ++i) {
        if (i >= bytes.size())
            return i;
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b < lower || b > upper)
            return i;
        lower = 0x80;
        upper = 0xBF;
    }
    complete = true;
    return i;
}

}  // namespace

std::string debug_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            bool complete = false;
            const std::size_t len = scan_sequence(text.substr(i), complete);
            if (complete) {
                out.append(text.substr(i, len));
                i += len;
            } else {
                out += format("\\x%02x", c);
                ++i;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += format("\\u{%x}", c);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out.push_back('"');
    return out;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        bool complete = false;
        const std::size_t len = scan_sequence(bytes.substr(i), complete);
        if (complete) {
            out.append(bytes.substr(i, len));
        } else {
            out += "\xEF\xBF\xBD";
        }
        i += len;
    }
    return out;
}

}  // namespace quarnel_dat::detail
