#pragma once

// Writes records in their stored form, for tests and sample archives:
// compressed integers in any width (non-minimal ones too), strings as raw
// bytes, and whole dual data-id mapper records from a description. Anything
// may be stored, including duplicate keys, counts that disagree with the
// entries, and bytes after the record, so decoders can be fed broken input.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarnel_dat::testkit {

/// Width of a stored compressed integer.
enum class IntForm : std::uint8_t {
    Minimal,  ///< the shortest form that holds the value
    One,      ///< 1 byte: 0 to 0x7F
    Two,      ///< 2 bytes: 0 to 0x3FFF
    Four,     ///< 4 bytes: 0 to 0x3FFFFFFF
};

/// Appends `value` as a compressed integer of the given width. Throws
/// std::invalid_argument if the width cannot hold the value.
void put_compressed_u32(std::vector<std::uint8_t>& out, std::uint32_t value,
                        IntForm form = IntForm::Minimal);
std::vector<std::uint8_t> encode_compressed_u32(std::uint32_t value,
                                                IntForm form = IntForm::Minimal);

/// Appends one byte; four bytes, little-endian (every fixed-width integer of
/// the records and of the compressed payload's size prefix).
void put_u8(std::vector<std::uint8_t>& out, std::uint8_t value);
void put_u32_le(std::vector<std::uint8_t>& out, std::uint32_t value);
/// Writes `value` little-endian over the four bytes at `at` (patching an
/// image in place rather than appending).
void store_u32_le(std::uint8_t* at, std::uint32_t value);

/// Appends a stored string: its byte length as a compressed integer, then the
/// bytes exactly as given (no encoding is applied).
void put_pstring(std::vector<std::uint8_t>& out, std::string_view bytes,
                 IntForm length_form = IntForm::Minimal);

/// One id table as stored: entries in stored order, duplicates allowed.
struct IdTableSpec {
    std::uint8_t numbering_type = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
    /// The stored count; the number of entries when unset.
    std::optional<std::uint32_t> declared_count;

    /// Entries a decoder keeps: distinct keys.
    std::size_t distinct_keys() const;
};

/// One name table as stored. Names are raw bytes, decoded by the reader.
struct NameTableSpec {
    std::uint8_t numbering_type = 0;
    std::vector<std::pair<std::uint32_t, std::string>> entries;
    std::optional<std::uint32_t> declared_count;

    std::size_t distinct_keys() const;
};

/// A whole dual data-id mapper record.
struct DualDidMapperSpec {
    std::uint32_t id = 0;
    IdTableSpec client_ids;
    NameTableSpec client_names;
    IdTableSpec server_ids;
    NameTableSpec server_names;
    IntForm count_form = IntForm::Minimal;   ///< width of the four counts
    IntForm length_form = IntForm::Minimal;  ///< width of every string length
    std::vector<std::uint8_t> trailing;      ///< appended after the record

    /// Map sizes after decoding: id entries (client + server), name entries.
    std::size_t id_entry_count() const {
        return client_ids.distinct_keys() + server_ids.distinct_keys();
    }
    std::size_t name_entry_count() const {
        return client_names.distinct_keys() + server_names.distinct_keys();
    }
};

/// The stored bytes of `spec`, trailing bytes included.
std::vector<std::uint8_t> encode_dual_did_mapper(const DualDidMapperSpec& spec);

}  // namespace quarnel_dat::testkit
