// The archive header and the directory entry, read field by field.

#include "quarnel_dat/records.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "quarnel_dat/detail/little_endian.hpp"

namespace quarnel_dat {

namespace {

using detail::load_u32_le;

// Reads one little-endian u32 field; a failure carries the field's context.
std::optional<ReaderError> read_u32_field(Cursor& reader, std::uint32_t& out,
                                          std::string_view field, std::string_view record) {
    auto value = reader.read_u32_le();
    if (!value)
        return std::move(value.error().with_field_context(field, record));
    out = *value;
    return std::nullopt;
}

}  // namespace

// Reads the leading u32 fields through the member pointers of kDatHeaderLeadingFields in their
// listed order, then kVersionStringSize raw bytes as version_string, then version_minor; the first
// failed read returns its error tagged with that field's name and the record name.
Result<DatHeader, ReaderError> DatHeader::read(Cursor& reader) {
    static constexpr std::string_view kRecord = "DatHeader";

    DatHeader header;
    for (const DatHeaderField& field : kDatHeaderLeadingFields) {
        if (auto error = read_u32_field(reader, header.*field.member, field.name, kRecord)) {
            return std::move(*error);
        }
    }
    auto version = reader.read_bytes(kVersionStringSize, Cursor::ShortRead::NotEnoughBytes);
    if (!version) {
        return std::move(version.error().with_field_context("version_string", kRecord));
    }
    header.version_string.assign(version->begin(), version->end());
    if (auto error = read_u32_field(reader, header.version_minor, "version_minor", kRecord)) {
        return std::move(*error);
    }
    return header;
}

// A wrong magic gives Unknown whatever the other fields say; only block size 1024 with dataset 1
// and block size 256 with dataset 2 are recognised, so 1024 with dataset 2, for example, falls
// through to Local.
DatKind DatHeader::dat_kind() const noexcept {
    if (magic != kMagic)
        return DatKind::Unknown;
    if (block_size == 1024 && dataset == 1)
        return DatKind::Portal;
    if (block_size == 256 && dataset == 2)
        return DatKind::Cell;
    return DatKind::Local;
}

Result<DatFileEntry, ReaderError> DatFileEntry::read(Cursor& reader) {
    static constexpr std::string_view kRecord = "DatFileEntry";
    struct Field {
        std::uint32_t DatFileEntry::*member;
        std::string_view name;
    };
    static constexpr std::array<Field, 6> kFields{{
        {&DatFileEntry::bit_flags, "bit_flags"},
        {&DatFileEntry::id, "id"},
        {&DatFileEntry::offset, "offset"},
        {&DatFileEntry::size, "size"},
        {&DatFileEntry::timestamp, "timestamp"},
        {&DatFileEntry::version, "version"},
    }};

    DatFileEntry entry;
    // The whole record at once when it is there; field by field otherwise,
    // to name the field that is cut short.
    if (reader.remaining() >= kSize) {
        // Loads the six fields from the 24 bytes at the cursor, 4 bytes apart in kFields order,
        // without moving the cursor for each field.
        const std::uint8_t* p = reader.data().data() + reader.position();
        for (std::size_t i = 0; i < kFields.size(); ++i)
            entry.*kFields[i].member = load_u32_le(p + 4 * i);
        // The cursor moves by kSize once, because the loads above bypass it.
        reader.set_position(reader.position() + kSize);
        return entry;
    }
    // With fewer than kSize bytes left, the fields are read one at a time so the error names the
    // first one cut short: with 10 bytes left, bit_flags and id succeed and offset fails.
    for (const Field& field : kFields) {
        if (auto error = read_u32_field(reader, entry.*field.member, field.name, kRecord)) {
            return std::move(*error);
        }
    }
    return entry;
}

}  // namespace quarnel_dat
