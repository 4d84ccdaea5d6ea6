#pragma once

// The dual data-id mapper record: client and server tables that map
// enumeration values to data ids and to names.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "quarnel_dat/cursor.hpp"
#include "quarnel_dat/error.hpp"
#include "quarnel_dat/result.hpp"

namespace quarnel_dat {

struct DualDidMapper {
    std::uint32_t id = 0;
    std::uint8_t client_id_numbering_type = 0;
    std::unordered_map<std::uint32_t, std::uint32_t> client_enum_to_id;
    std::uint8_t client_name_numbering_type = 0;
    std::unordered_map<std::uint32_t, std::string> client_enum_to_name;
    std::uint8_t server_id_numbering_type = 0;
    std::unordered_map<std::uint32_t, std::uint32_t> server_enum_to_id;
    std::uint8_t server_name_numbering_type = 0;
    std::unordered_map<std::uint32_t, std::string> server_enum_to_name;

    /// Decodes one record from `reader`'s position on. On success the position
    /// stands right after the record's last byte; bytes after it are not read.
    static Result<DualDidMapper, ReaderError> read_le(Cursor& reader);
};

/// What checking one stored record found. A sound record decodes, names the
/// id it is filed under, and is consumed to its last byte.
struct DualDidMapperCheck {
    std::uint32_t id = 0;                     ///< the id the record is filed under
    std::optional<DualDidMapper> record;      ///< the decoded record, when it decoded
    std::optional<ReaderError> decode_error;  ///< why it did not decode
    std::size_t consumed = 0;                 ///< bytes the decoder read
    std::size_t size = 0;                     ///< bytes of the stored record

    bool names_its_id() const noexcept { return record && record->id == id; }
    /// Bytes after the record that the decoder did not read.
    std::size_t bytes_left() const noexcept { return record ? size - consumed : 0; }
    bool ok() const noexcept { return names_its_id() && consumed == size; }
};

/// Decodes `bytes` as the record filed under `id` and says what is wrong
/// with it, if anything.
DualDidMapperCheck check_dual_did_mapper(std::uint32_t id, std::span<const std::uint8_t> bytes);

/// One stored string: a compressed-integer length, then that many bytes,
/// decoded as windows-1252 text (with byte-order-mark sniffing).
Result<std::string, ReaderError> read_pstring_byte(Cursor& reader);

}  // namespace quarnel_dat
