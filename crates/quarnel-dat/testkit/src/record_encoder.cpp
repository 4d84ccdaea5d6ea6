/*
 * Builds test bytes: compressed integers, little-endian words, length-prefixed strings and whole
 * dual-did-mapper records. IntForm::Minimal picks the narrowest width that holds a value, while
 * the other forms force a width so that tests can write non-minimal encodings. A value too big for
 * its width throws std::invalid_argument before anything is written. encode_dual_did_mapper writes
 * the id, then the four tables in a fixed order, each with its numbering byte, count and entries,
 * and then any trailing bytes.
 */
#include "quarnel_dat/testkit/record_encoder.hpp"

#include <stdexcept>
#include <string>
#include <unordered_set>

namespace quarnel_dat::testkit {

namespace {

// Seven bits fit in one byte and fourteen in two; anything larger takes four.
IntForm minimal_form(std::uint32_t value) {
    if (value <= 0x7F)
        return IntForm::One;
    if (value <= 0x3FFF)
        return IntForm::Two;
    return IntForm::Four;
}

// Four and Minimal share the 30-bit limit, 0x3FFFFFFF, because the top two bits of the first byte
// mark the form. Callers turn Minimal into a real form before they ask.
std::uint32_t form_limit(IntForm form) {
    switch (form) {
        case IntForm::One:
            return 0x7F;
        case IntForm::Two:
            return 0x3FFF;
        case IntForm::Four:
        case IntForm::Minimal:
            break;
    }
    return 0x3FFFFFFF;
}

// Duplicate keys are counted once, so {5,10},{5,20} gives 1.
template <class Entries>
std::size_t count_distinct(const Entries& entries) {
    std::unordered_set<std::uint32_t> keys;
    for (const auto& entry : entries)
        keys.insert(entry.first);
    return keys.size();
}

// A declared count is written as given, so a table can claim more entries than it holds. Otherwise
// the real count must fit 30 bits.
std::uint32_t stored_count(std::optional<std::uint32_t> declared, std::size_t entries) {
    if (declared)
        return *declared;
    if (entries > 0x3FFFFFFF)
        throw std::invalid_argument("too many entries for one table");
    return static_cast<std::uint32_t>(entries);
}

}  // namespace

// Example: 0x10302 in Four gives C0 01 02 03, 0x3FFF in Two gives BF FF, and 0x80 in Two gives 80
// 80.
void put_compressed_u32(std::vector<std::uint8_t>& out, std::uint32_t value, IntForm form) {
    if (form == IntForm::Minimal)
        form = minimal_form(value);
    // The check comes before any push_back, so out is untouched when this throws.
    if (value > form_limit(form)) {
        throw std::invalid_argument("compressed integer " + std::to_string(value) +
                                    " does not fit the requested width");
    }
    switch (form) {
        case IntForm::One:
            out.push_back(static_cast<std::uint8_t>(value));
            break;
        case IntForm::Two:
            out.push_back(static_cast<std::uint8_t>(0x80 | (value >> 8)));
            out.push_back(static_cast<std::uint8_t>(value & 0xFF));
            break;
        case IntForm::Four:
        case IntForm::Minimal:
            // Upper half high byte first, lower half little-endian.
            out.push_back(static_cast<std::uint8_t>(0xC0 | (value >> 24)));
            out.push_back(static_cast<std::uint8_t>((value >> 16) & 0xFF));
            out.push_back(static_cast<std::uint8_t>(value & 0xFF));
            out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
            break;
    }
}

std::vector<std::uint8_t> encode_compressed_u32(std::uint32_t value, IntForm form) {
    std::vector<std::uint8_t> out;
    put_compressed_u32(out, value, form);
    return out;
}

void put_u8(std::vector<std::uint8_t>& out, std::uint8_t value) {
    out.push_back(value);
}

// Grows the vector first and then fills the new four bytes in place, so 0x27000001 appends 01 00
// 00 27.
void put_u32_le(std::vector<std::uint8_t>& out, std::uint32_t value) {
    out.resize(out.size() + 4);
    store_u32_le(out.data() + out.size() - 4, value);
}

void store_u32_le(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The prefix counts bytes, not characters. The bytes go out as they are, with no terminator.
void put_pstring(std::vector<std::uint8_t>& out, std::string_view bytes, IntForm length_form) {
    if (bytes.size() > 0x3FFFFFFF)
        throw std::invalid_argument("string too long to store");
    put_compressed_u32(out, static_cast<std::uint32_t>(bytes.size()), length_form);
    out.insert(out.end(), bytes.begin(), bytes.end());
}

std::size_t IdTableSpec::distinct_keys() const {
    return count_distinct(entries);
}
std::size_t NameTableSpec::distinct_keys() const {
    return count_distinct(entries);
}

std::vector<std::uint8_t> encode_dual_did_mapper(const DualDidMapperSpec& spec) {
    std::vector<std::uint8_t> out;
    auto put_ids = [&](const IdTableSpec& table) {
        put_u8(out, table.numbering_type);
        put_compressed_u32(out, stored_count(table.declared_count, table.entries.size()),
                           spec.count_form);
        // Entries go out in container order with repeats kept, so duplicate keys reach the
        // decoder.
        for (const auto& [key, value] : table.entries) {
            put_u32_le(out, key);
            put_u32_le(out, value);
        }
    };
    auto put_names = [&](const NameTableSpec& table) {
        put_u8(out, table.numbering_type);
        put_compressed_u32(out, stored_count(table.declared_count, table.entries.size()),
                           spec.count_form);
        for (const auto& [key, name] : table.entries) {
            put_u32_le(out, key);
            put_pstring(out, name, spec.length_form);
        }
    };
    put_u32_le(out, spec.id);
    put_ids(spec.client_ids);
    put_names(spec.client_names);
    put_ids(spec.server_ids);
    put_names(spec.server_names);
    // Trailing bytes follow the last table, for records that carry extra data.
    out.insert(out.end(), spec.trailing.begin(), spec.trailing.end());
    return out;
}

}  // namespace quarnel_dat::testkit
