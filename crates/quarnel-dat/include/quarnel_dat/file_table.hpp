#pragma once

// The directory of an open archive as a table: one entry per file id, in
// ascending id order, in one contiguous array. It holds what the directory
// walk found, a later entry with the same id replacing an earlier one.
//
//     for (const DatFileEntry& entry : db.files) { ... }        // ascending id
//     if (const DatFileEntry* entry = db.files.find(id)) { ... }  // nullptr: no such file
//     for (const DatFileEntry& entry : db.files.range(0x27000000, 0x27FFFFFF)) { ... }

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "quarnel_dat/records.hpp"

namespace quarnel_dat {

class DatDatabase;

/// The allocator of a table's array. An array of 1 MiB or more is placed on a
/// 2 MiB boundary in whole 2 MiB units and offered to the system as huge
/// pages, so that filling it costs a page fault per 2 MiB instead of one per
/// 4 KiB (on some machines a fault costs more than reading a node from the
/// page cache). Smaller arrays are plain allocations. Code that copies or
/// destroys a table calls it, so it belongs to the library's interface.
struct FileTableAllocator {
    using value_type = DatFileEntry;
    static constexpr std::size_t kHugeBytes = std::size_t{2} << 20;

    // Only ever an allocator of entries.
    template <class T>
    struct rebind {
        static_assert(std::is_same_v<T, DatFileEntry>);
        using other = FileTableAllocator;
    };

    FileTableAllocator() noexcept = default;
    DatFileEntry* allocate(std::size_t count);
    void deallocate(DatFileEntry* entries, std::size_t count) noexcept;
    friend bool operator==(FileTableAllocator, FileTableAllocator) noexcept { return true; }
};

/// A read-only table of directory entries, ascending by id, one per id.
/// Only `DatDatabase` fills, assigns or moves one, so the table of an open
/// database never changes under its readers; anyone may copy one.
/// Iterators are pointers into the array; they, and the views of `range`,
/// stay valid as long as the table does (for a database's table: until the
/// database is released or `read_directory` is called again).
class FileTable {
  public:
    using value_type = DatFileEntry;
    using size_type = std::size_t;
    using const_iterator = const DatFileEntry*;
    using iterator = const_iterator;

    FileTable() noexcept = default;
    FileTable(const FileTable&) = default;
    ~FileTable() = default;

    const_iterator begin() const noexcept { return entries_.data(); }
    const_iterator end() const noexcept { return entries_.data() + entries_.size(); }
    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }

    /// The entry of file `id`, or nullptr when the directory has none (an
    /// absent id is an answer, not an error).
    const DatFileEntry* find(std::uint32_t id) const noexcept;
    bool contains(std::uint32_t id) const noexcept { return find(id) != nullptr; }

    /// The entries whose ids lie in [first_id, last_id], both bounds
    /// included, in ascending id order; empty when first_id > last_id. A
    /// file type is such a range (0x27000000 to 0x27FFFFFF, say), so listing
    /// one type is a view, not a scan.
    std::span<const DatFileEntry> range(std::uint32_t first_id,
                                        std::uint32_t last_id) const noexcept;

    /// The ids that the directory lists more than once, ascending. For each
    /// of them the table holds the entry met last in the walk's order (a
    /// node's own entries before those of its children, lower slots first);
    /// the earlier ones were replaced. Empty for a well-formed directory.
    std::span<const std::uint32_t> duplicate_ids() const noexcept { return duplicate_ids_; }

  private:
    friend class DatDatabase;

    using Entries = std::vector<DatFileEntry, FileTableAllocator>;

    FileTable(Entries entries, std::vector<std::uint32_t> duplicate_ids) noexcept
        : entries_(std::move(entries)), duplicate_ids_(std::move(duplicate_ids)) {}
    FileTable(FileTable&&) noexcept = default;
    FileTable& operator=(FileTable&&) noexcept = default;
    FileTable& operator=(const FileTable&) = default;

    Entries entries_;                           // strictly ascending by id
    std::vector<std::uint32_t> duplicate_ids_;  // strictly ascending
};

}  // namespace quarnel_dat
