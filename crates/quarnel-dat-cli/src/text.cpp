#include "text.hpp"

#include <algorithm>
#include <array>
#include <ctime>

namespace quarnel_cli {

using quarnel_dat::DatFileType;

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

}  // namespace

void write_hex_id(char* out, std::uint32_t id) noexcept {
    // Two digits per byte from a table: listings write one id per line.
    static constexpr auto kPairs = [] {
        std::array<char, 512> pairs{};
        for (std::size_t byte = 0; byte < 256; ++byte) {
            pairs[2 * byte] = kHexDigits[byte >> 4];
            pairs[2 * byte + 1] = kHexDigits[byte & 0xF];
        }
        return pairs;
    }();
    out[0] = '0';
    out[1] = 'x';
    for (unsigned i = 0; i < 4; ++i) {
        const std::size_t byte = (id >> (24 - 8 * i)) & 0xFFU;
        std::memcpy(out + 2 + 2 * i, &kPairs[2 * byte], 2);
    }
}

void append_hex_id(std::string& out, std::uint32_t id) {
    char text[10];
    write_hex_id(text, id);
    out.append(text, sizeof text);
}

std::string hex_id(std::uint32_t id) {
    std::string out;
    append_hex_id(out, id);
    return out;
}

void append_decimal(std::string& out, std::uint64_t value) {
    char text[20];
    std::size_t at = sizeof text;
    do {
        text[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    out.append(text + at, sizeof text - at);
}

std::optional<std::uint32_t> parse_id(std::string_view text) {
    std::uint64_t value = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        const std::string_view digits = text.substr(2);
        if (digits.size() > 8)
            return std::nullopt;
        for (const char c : digits) {
            unsigned digit = 0;
            if (c >= '0' && c <= '9')
                digit = static_cast<unsigned>(c - '0');
            else if (lower(c) >= 'a' && lower(c) <= 'f')
                digit = static_cast<unsigned>(lower(c) - 'a' + 10);
            else
                return std::nullopt;
            value = value * 16 + digit;
        }
        return static_cast<std::uint32_t>(value);
    }
    if (text.empty() || text.size() > 10)
        return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 0xFFFFFFFFU)
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

std::optional<DatFileType> parse_type(std::string_view name) {
    for (const quarnel_dat::DatFileTypeRow& row : quarnel_dat::DAT_FILE_TYPES) {
        if (equal_ignoring_case(row.name, name))
            return row.type;
    }
    return std::nullopt;
}

std::string type_names_list() {
    std::string out;
    for (const quarnel_dat::DatFileTypeRow& row : quarnel_dat::DAT_FILE_TYPES) {
        if (!out.empty())
            out += ", ";
        out += row.name;
    }
    return out;
}

std::string type_name(DatFileType type) {
    const std::string_view name = quarnel_dat::variant_name(type);
    if (!name.empty())
        return std::string(name);
    return hex_id(static_cast<std::uint32_t>(type));
}

std::string utc_time(std::uint32_t seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts{};
#ifdef _WIN32
    gmtime_s(&parts, &time);
#else
    gmtime_r(&time, &parts);
#endif
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return std::string(text, length);
}

bool Writer::flush() {
    if (size_ != 0) {
        if (std::fwrite(data_.get(), 1, size_, file_) != size_)
            failed_ = true;
        size_ = 0;
    }
    return !failed_;
}

void Writer::make_room(std::size_t count) {
    flush();
    if (count > capacity_) {
        capacity_ = std::max(kChunk, count);
        data_ = std::make_unique_for_overwrite<char[]>(capacity_);
    }
}

}  // namespace quarnel_cli
