#pragma once

// The dual data-id mapper record: client and server tables that map
// enumeration values to data ids and to names.

#include <cstdint>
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

/// One stored string: a compressed-integer length, then that many bytes,
/// decoded as windows-1252 text (with byte-order-mark sniffing).
Result<std::string, ReaderError> read_pstring_byte(Cursor& reader);

}  // namespace quarnel_dat
