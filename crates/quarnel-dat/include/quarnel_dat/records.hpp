#pragma once

// The two fixed on-disk records of an archive: the header and the directory
// entry.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "quarnel_dat/cursor.hpp"
#include "quarnel_dat/error.hpp"
#include "quarnel_dat/file_type/file_type.hpp"
#include "quarnel_dat/result.hpp"

namespace quarnel_dat {

/// The 80-byte archive header at file offset 320.
struct DatHeader {
    static constexpr std::uint64_t kFileOffset = 320;
    static constexpr std::size_t kSize = 80;
    static constexpr std::size_t kVersionStringSize = 16;
    static constexpr std::uint32_t kMagic = 0x5442;

    std::uint32_t magic = 0;
    std::uint32_t block_size = 0;
    std::uint32_t file_size = 0;
    std::uint32_t dataset = 0;
    std::uint32_t subset = 0;
    std::uint32_t free_head = 0;
    std::uint32_t free_tail = 0;
    std::uint32_t free_count = 0;
    std::uint32_t root_offset = 0;
    std::uint32_t new_lru = 0;
    std::uint32_t old_lru = 0;
    std::uint32_t use_lru = 0;
    std::uint32_t master_map_id = 0;
    std::uint32_t engine_version = 0;
    std::uint32_t game_version = 0;
    std::vector<std::uint8_t> version_string;  // exactly 16 raw bytes
    std::uint32_t version_minor = 0;

    /// Reads the fields in order from `reader`; a failure names the field.
    static Result<DatHeader, ReaderError> read(Cursor& reader);

    DatKind dat_kind() const noexcept;

    friend bool operator==(const DatHeader&, const DatHeader&) = default;
};

/// A 32-bit field of the header, by name.
struct DatHeaderField {
    std::string_view name;
    std::uint32_t DatHeader::*member;
};

/// The header's fifteen 32-bit fields before `version_string`, in on-disk
/// order; `version_minor` follows `version_string`.
inline constexpr std::array<DatHeaderField, 15> kDatHeaderLeadingFields{{
    {"magic", &DatHeader::magic},
    {"block_size", &DatHeader::block_size},
    {"file_size", &DatHeader::file_size},
    {"dataset", &DatHeader::dataset},
    {"subset", &DatHeader::subset},
    {"free_head", &DatHeader::free_head},
    {"free_tail", &DatHeader::free_tail},
    {"free_count", &DatHeader::free_count},
    {"root_offset", &DatHeader::root_offset},
    {"new_lru", &DatHeader::new_lru},
    {"old_lru", &DatHeader::old_lru},
    {"use_lru", &DatHeader::use_lru},
    {"master_map_id", &DatHeader::master_map_id},
    {"engine_version", &DatHeader::engine_version},
    {"game_version", &DatHeader::game_version},
}};

/// One 24-byte directory entry.
struct DatFileEntry {
    static constexpr std::size_t kSize = 24;

    std::uint32_t bit_flags = 0;
    std::uint32_t id = 0;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t version = 0;

    /// Reads the six fields in order from `reader`; a failure names the field.
    static Result<DatFileEntry, ReaderError> read(Cursor& reader);

    bool is_compressed() const noexcept { return (bit_flags & 1U) != 0; }

    friend bool operator==(const DatFileEntry&, const DatFileEntry&) = default;
};

}  // namespace quarnel_dat
