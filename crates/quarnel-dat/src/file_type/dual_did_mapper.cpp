#include "quarnel_dat/file_type/dual_did_mapper.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "quarnel_dat/compressed_int.hpp"
#include "quarnel_dat/text.hpp"

namespace quarnel_dat {

namespace {

// Room for `declared` entries, but never more than the unread bytes could
// hold: a hostile count must fail on the short read, not on the allocation.
std::size_t reservation(const Cursor& reader, std::uint32_t declared, std::size_t entry_bytes) {
    return std::min<std::size_t>(declared, reader.remaining() / entry_bytes);
}

// Every read below propagates the reader's error unchanged.
#define QUARNEL_TRY(var, expr)                  \
    auto var##_result = (expr);                 \
    if (!var##_result) {                        \
        return std::move(var##_result).error(); \
    }                                           \
    auto var = *std::move(var##_result)

#define QUARNEL_TRY_VOID(expr)            \
    if (auto result = (expr); !result) {  \
        return std::move(result).error(); \
    }

// How the value of each kind of table is stored, and the smallest stored
// entry: a key and a value, or a key and a string of at least its one-byte
// length.
struct IdValue {
    static constexpr std::size_t kMinEntryBytes = 8;
    static Result<std::uint32_t, ReaderError> read(Cursor& reader) { return reader.read_u32_le(); }
};
struct NameValue {
    static constexpr std::size_t kMinEntryBytes = 5;
    static Result<std::string, ReaderError> read(Cursor& reader) {
        return read_pstring_byte(reader);
    }
};

// One table: its numbering-type tag, a compressed-integer count, then that
// many entries of a 32-bit key and a value.
template <class Stored, class Value>
Result<void, ReaderError> read_table(Cursor& reader, std::uint8_t& numbering_type,
                                     std::unordered_map<std::uint32_t, Value>& map) {
    QUARNEL_TRY(tag, reader.read_u8());
    numbering_type = tag;
    QUARNEL_TRY(count, utils::read_compressed_u32(reader));
    map.reserve(reservation(reader, count, Stored::kMinEntryBytes));
    for (std::uint32_t i = 0; i < count; ++i) {
        QUARNEL_TRY(key, reader.read_u32_le());
        QUARNEL_TRY(value, Stored::read(reader));
        map.insert_or_assign(key, std::move(value));  // the later entry wins
    }
    return {};
}

}  // namespace

Result<std::string, ReaderError> read_pstring_byte(Cursor& reader) {
    QUARNEL_TRY(length, utils::read_compressed_u32(reader));
    // A view into the cursor's bytes: a length beyond them fails before
    // anything is allocated.
    QUARNEL_TRY(bytes, reader.read_bytes(length));
    return decode_text(bytes);
}

Result<DualDidMapper, ReaderError> DualDidMapper::read_le(Cursor& reader) {
    DualDidMapper record;
    QUARNEL_TRY(id, reader.read_u32_le());
    record.id = id;
    QUARNEL_TRY_VOID(
        read_table<IdValue>(reader, record.client_id_numbering_type, record.client_enum_to_id));
    QUARNEL_TRY_VOID(read_table<NameValue>(reader, record.client_name_numbering_type,
                                           record.client_enum_to_name));
    QUARNEL_TRY_VOID(
        read_table<IdValue>(reader, record.server_id_numbering_type, record.server_enum_to_id));
    QUARNEL_TRY_VOID(read_table<NameValue>(reader, record.server_name_numbering_type,
                                           record.server_enum_to_name));
    return record;
}

#undef QUARNEL_TRY_VOID
#undef QUARNEL_TRY

DualDidMapperCheck check_dual_did_mapper(std::uint32_t id, std::span<const std::uint8_t> bytes) {
    DualDidMapperCheck check;
    check.id = id;
    check.size = bytes.size();
    Cursor cursor(bytes);
    auto record = DualDidMapper::read_le(cursor);
    check.consumed = cursor.position();
    if (record)
        check.record = std::move(record).value();
    else
        check.decode_error = std::move(record).error();
    return check;
}

}  // namespace quarnel_dat
