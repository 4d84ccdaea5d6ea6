/*
 * Formats and parses the text the subcommands print: error messages collapsed onto one line, ids
 * read in hex or decimal, type names matched case-insensitively against the library's
 * DAT_FILE_TYPES table, UTC times built with <chrono>, and decimal numbers. Writer gathers output
 * in one heap buffer and passes it to fwrite in chunks of at least 64 KiB. Its claim and commit
 * let callers format straight into that buffer.
 */
#include "text.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>

namespace quarnel_cli {

using quarnel_dat::DatFileType;

namespace {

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

std::string one_line(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    std::size_t start = 0;
    while (true) {
        // find gives npos after the last newline, and min clamps that to the end, so the final
        // line is taken whole.
        const std::size_t end = std::min(message.find('\n', start), message.size());
        std::string_view line = message.substr(start, end - start);
        // Only continuation lines lose their leading spaces and tabs, while empty lines are
        // dropped; "bad header\n  field: size\r\n" becomes "bad header; field: size".
        if (start != 0) {
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
                line.remove_prefix(1);
        }
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (!line.empty()) {
            if (!out.empty())
                out += "; ";
            out += line;
        }
        if (end == message.size())
            break;
        start = end + 1;
    }
    return out;
}

std::string error_line(std::string_view archive, std::optional<std::uint32_t> id,
                       std::string_view message) {
    std::string line = "quarnel-dat: ";
    line += archive;
    line += ": ";
    if (id) {
        line += hex_id(*id);
        line += ": ";
    }
    // A message without a newline is appended as it stands, skipping the rebuild in one_line.
    if (message.find('\n') == std::string_view::npos)
        line += message;
    else
        line += one_line(message);
    return line;
}

void append_decimal(std::string& out, std::uint64_t value) {
    // Twenty characters hold the longest uint64 value, and digits are filled from the end; the
    // do-while writes "0" for zero, and 305 fills '5', '0', '3' backwards.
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
    // A bare "0x" has only two characters, so it falls through to the decimal branch and fails on
    // 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        const std::string_view digits = text.substr(2);
        // Eight hex digits cannot exceed 32 bits, so no range check is needed here; "0x1A" gives
        // 26.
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
    // Ten decimal digits cannot overflow the 64-bit accumulator, so the range check below can
    // reject 4294967296; leading zeros pass, so "007" gives 7.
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
    // An empty name means the value is no known variant, so it is shown through hex_id instead.
    if (!name.empty())
        return std::string(name);
    return hex_id(static_cast<std::uint32_t>(type));
}

std::string utc_time(std::uint32_t seconds) {
    // The calendar of <chrono>: the same on every system, no C library call.
    using namespace std::chrono;
    // Flooring to days leaves the time of day as the remainder; 90061 seconds is one day plus
    // 3661, so the clock reads 01:01:01.
    const sys_seconds time{std::chrono::seconds{seconds}};
    const sys_days day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss<std::chrono::seconds> clock{time - day};
    char text[32];
    const int length = std::snprintf(
        text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
        static_cast<int>(clock.seconds().count()));
    return std::string(text, static_cast<std::size_t>(length));
}

bool Writer::flush() {
    if (size_ != 0) {
        // size_ is reset even when the write falls short, so the unwritten bytes are dropped,
        // while failed_ stays set and every later flush returns false.
        if (std::fwrite(data_.get(), 1, size_, file_) != size_)
            failed_ = true;
        size_ = 0;
    }
    return !failed_;
}

void Writer::make_room(std::size_t count) {
    // Flushing first leaves size_ at zero, so after this any count fits. A new buffer is made only
    // when count exceeds capacity: the first claim gets 64 KiB, and a 100 KiB claim gets exactly
    // 100 KiB.
    flush();
    if (count > capacity_) {
        capacity_ = std::max(kChunk, count);
        data_ = std::make_unique_for_overwrite<char[]>(capacity_);
    }
}

}  // namespace quarnel_cli
