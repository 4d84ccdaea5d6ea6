// Fuzzes the dual data-id mapper decoder. The cursor never passes the end of
// the input; the result (record or failure, and the final position) is what
// a plain decoder written straight from the format gives; a decoded record
// reads only its own bytes: the input cut right after it decodes to the
// same record, and cut one byte earlier fails with a short read.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include <quarnel_dat/cursor.hpp>
#include <quarnel_dat/file_type/dual_did_mapper.hpp>
#include <quarnel_dat/text.hpp>

namespace {

using quarnel_dat::DualDidMapper;

// Byte by byte from an index; every read is checked against the end.
class PlainDecoder {
  public:
    // Keeps only a view, so the bytes must outlive the decoder.
    explicit PlainDecoder(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    // Reads the id, then the client id table, client name table, server id table and server name
    // table in that order; || stops at the first short read, so later tables are not read.
    std::optional<DualDidMapper> record() {
        DualDidMapper r;
        const auto id = u32();
        if (!id)
            return std::nullopt;
        r.id = *id;
        if (!id_table(r.client_id_numbering_type, r.client_enum_to_id) ||
            !name_table(r.client_name_numbering_type, r.client_enum_to_name) ||
            !id_table(r.server_id_numbering_type, r.server_enum_to_id) ||
            !name_table(r.server_name_numbering_type, r.server_enum_to_name)) {
            return std::nullopt;
        }
        return r;
    }
    // After a successful record this is the number of bytes it used, compared with the cursor's
    // position.
    std::size_t position() const { return position_; }

  private:
    // Fails at the end without moving, so no read here goes past the input.
    std::optional<std::uint8_t> u8() {
        if (position_ >= bytes_.size())
            return std::nullopt;
        return bytes_[position_++];
    }
    // Little-endian: bytes 01 02 03 04 give 0x04030201.
    std::optional<std::uint32_t> u32() {
        std::uint32_t value = 0;
        for (unsigned i = 0; i < 4; ++i) {
            const auto b = u8();
            if (!b)
                return std::nullopt;
            value |= std::uint32_t{*b} << (8 * i);
        }
        return value;
    }
    // A clear top bit means one byte, 10 in the top bits two bytes, 11 four bytes.
    std::optional<std::uint32_t> compressed() {
        const auto b0 = u8();
        if (!b0)
            return std::nullopt;
        if (*b0 < 0x80)
            return *b0;
        const auto b1 = u8();
        if (!b1)
            return std::nullopt;
        if (*b0 < 0xC0)
            return (std::uint32_t{*b0} & 0x3F) * 256 + *b1;
        const auto b2 = u8();
        // b3 is read only if b2 was, so a short input stops at its first missing byte.
        const auto b3 = b2 ? u8() : std::nullopt;
        if (!b3)
            return std::nullopt;
        // C1 02 03 04 gives 0x1000000 + 0x20000 + 0x400 + 3 = 0x1020403: the third byte is the
        // lowest.
        return (std::uint32_t{*b0} & 0x3F) * 0x1000000 + std::uint32_t{*b1} * 0x10000 +
               std::uint32_t{*b3} * 256 + *b2;
    }
    // A tag byte, then a compressed count of u32 key and value pairs; a repeated key keeps its
    // last value, since map assignment overwrites.
    bool id_table(std::uint8_t& tag, std::unordered_map<std::uint32_t, std::uint32_t>& map) {
        const auto t = u8();
        const auto count = t ? compressed() : std::nullopt;
        if (!count)
            return false;
        tag = *t;
        // count comes from the input and may be huge, but each pass uses 8 bytes or fails, so the
        // loop is bounded by the input.
        for (std::uint32_t i = 0; i < *count; ++i) {
            const auto key = u32();
            const auto value = key ? u32() : std::nullopt;
            if (!value)
                return false;
            map[*key] = *value;
        }
        return true;
    }
    // Like id_table, except each value is a compressed length followed by that many bytes passed
    // to decode_text.
    bool name_table(std::uint8_t& tag, std::unordered_map<std::uint32_t, std::string>& map) {
        const auto t = u8();
        const auto count = t ? compressed() : std::nullopt;
        if (!count)
            return false;
        tag = *t;
        for (std::uint32_t i = 0; i < *count; ++i) {
            const auto key = u32();
            const auto length = key ? compressed() : std::nullopt;
            // Compares length with the remaining bytes instead of adding it to position_, so a
            // huge length cannot overflow.
            if (!length || *length > bytes_.size() - position_)
                return false;
            map[*key] = quarnel_dat::decode_text(bytes_.subspan(position_, *length));
            position_ += *length;
        }
        return true;
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

// Compares every field the plain decoder fills.
bool same(const DualDidMapper& a, const DualDidMapper& b) {
    return a.id == b.id && a.client_id_numbering_type == b.client_id_numbering_type &&
           a.client_enum_to_id == b.client_enum_to_id &&
           a.client_name_numbering_type == b.client_name_numbering_type &&
           a.client_enum_to_name == b.client_enum_to_name &&
           a.server_id_numbering_type == b.server_id_numbering_type &&
           a.server_enum_to_id == b.server_enum_to_id &&
           a.server_name_numbering_type == b.server_name_numbering_type &&
           a.server_enum_to_name == b.server_enum_to_name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    quarnel_dat::Cursor cursor(input);
    auto decoded = DualDidMapper::read_le(cursor);
    // Checked before the result, so an overrun is caught even when decoding fails.
    if (cursor.position() > size)
        std::abort();

    PlainDecoder plain(input);
    const auto expected = plain.record();
    // A failure passes only if the plain decoder fails too and the error is the short-read one.
    if (!decoded) {
        if (expected || decoded.error().message() != "failed to fill whole buffer")
            std::abort();
        return 0;
    }
    if (!expected || !same(*decoded, *expected) || cursor.position() != plain.position())
        std::abort();

    // Decoding only the record's own bytes must give the same record and stop at their end.
    const std::size_t end = cursor.position();
    quarnel_dat::Cursor exact(input.first(end));
    auto again = DualDidMapper::read_le(exact);
    if (!again || !same(*again, *decoded) || exact.position() != end)
        std::abort();
    // Dropping its last byte must make decoding fail, so the record needs every byte it used.
    quarnel_dat::Cursor cut(input.first(end - 1));  // a record is at least 12 bytes
    if (DualDidMapper::read_le(cut).has_value())
        std::abort();
    return 0;
}
