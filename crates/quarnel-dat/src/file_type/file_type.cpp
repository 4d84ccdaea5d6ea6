#include "quarnel_dat/file_type/file_type.hpp"

#include <algorithm>
#include <array>

namespace quarnel_dat {

namespace {

// The kinds the cell rules produce from an id's low half. Their values look
// like top bytes (0xFD to 0xFF), but no top byte stands for them.
constexpr bool is_cell_kind(DatFileType type) {
    return type == DatFileType::IndoorCell || type == DatFileType::Landblock ||
           type == DatFileType::LandblockInfo;
}

// Top byte to record kind for portal and local archives: every portal kind's
// value is the top byte of its ids. Built once at compile time so classifying
// a whole directory is a table lookup per id.
constexpr std::array<DatFileType, 256> make_prefix_table() {
    std::array<DatFileType, 256> table{};
    for (auto& entry : table)
        entry = DatFileType::Unknown;
    for (const DatFileTypeRow& row : DAT_FILE_TYPES) {
        if (row.value < table.size() && !is_cell_kind(row.type))
            table[row.value] = row.type;
    }
    // Two texture id ranges share one record kind.
    table[0x07] = DatFileType::Texture;
    return table;
}

constexpr std::array<DatFileType, 256> kPrefixTable = make_prefix_table();

constexpr std::uint32_t kIterationId = 0xFFFF0001;

}  // namespace

DatFileType classify_portal_prefix(std::uint8_t top_byte) noexcept {
    return kPrefixTable[top_byte];
}

DatFileType from_id_in_dat(std::uint32_t id, DatKind kind) noexcept {
    if (id == kIterationId)
        return DatFileType::Iteration;
    switch (kind) {
        case DatKind::Cell:
            // Cell ids carry the landblock in the top half; only the low half
            // says what the file is.
            switch (id & 0xFFFF) {
                case 0xFFFF:
                    return DatFileType::Landblock;
                case 0xFFFE:
                    return DatFileType::LandblockInfo;
                case 0x0000:
                    return DatFileType::Unknown;
                default:
                    return DatFileType::IndoorCell;
            }
        case DatKind::Portal:
        case DatKind::Local:
            return classify_portal_prefix(static_cast<std::uint8_t>(id >> 24));
        case DatKind::Unknown:
            break;
    }
    // Unknown, and any value outside the enumeration, falls back to a guess.
    return from_id(id);
}

DatFileType from_id(std::uint32_t id) noexcept {
    if (id == kIterationId)
        return DatFileType::Iteration;
    const std::uint32_t low = id & 0xFFFF;
    if (low == 0xFFFF)
        return DatFileType::Landblock;
    if (low == 0xFFFE)
        return DatFileType::LandblockInfo;
    const DatFileType by_prefix = classify_portal_prefix(static_cast<std::uint8_t>(id >> 24));
    if (by_prefix != DatFileType::Unknown)
        return by_prefix;
    return low == 0 ? DatFileType::Unknown : DatFileType::IndoorCell;
}

std::string_view variant_name(DatFileType type) noexcept {
    const auto row = std::find_if(DAT_FILE_TYPES.begin(), DAT_FILE_TYPES.end(),
                                  [type](const DatFileTypeRow& r) { return r.type == type; });
    return row == DAT_FILE_TYPES.end() ? std::string_view() : row->name;
}

std::string_view variant_name(DatKind kind) noexcept {
    switch (kind) {
        case DatKind::Portal:
            return "Portal";
        case DatKind::Cell:
            return "Cell";
        case DatKind::Local:
            return "Local";
        case DatKind::Unknown:
            return "Unknown";
    }
    return {};
}

}  // namespace quarnel_dat
