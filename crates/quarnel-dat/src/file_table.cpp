/*
 * Allocates entry tables and looks entries up by id. Tables under half of kHugeBytes come from
 * plain operator new. Larger ones are rounded up to whole kHugeBytes, aligned to it and offered to
 * huge pages. Lookups binary-search, so entries must be sorted by ascending id.
 */
#include "quarnel_dat/file_table.hpp"

#include <algorithm>
#include <new>

#include "platform/platform.hpp"

namespace quarnel_dat {

namespace {

constexpr std::align_val_t kHugeAlignment{FileTableAllocator::kHugeBytes};

std::size_t huge_size(std::size_t bytes) noexcept {
    // Rounds up to a whole multiple, so one byte over kHugeBytes takes two.
    return (bytes + FileTableAllocator::kHugeBytes - 1) / FileTableAllocator::kHugeBytes *
           FileTableAllocator::kHugeBytes;
}

}  // namespace

DatFileEntry* FileTableAllocator::allocate(std::size_t count) {
    // Past this, count times the entry size would wrap around size_t.
    if (count > SIZE_MAX / sizeof(DatFileEntry))
        throw std::bad_array_new_length();
    const std::size_t bytes = count * sizeof(DatFileEntry);
    if (bytes < kHugeBytes / 2)
        return static_cast<DatFileEntry*>(::operator new(bytes));
    const std::size_t size = huge_size(bytes);
    void* memory = ::operator new(size, kHugeAlignment);
    platform::advise_huge_pages(memory, size);
    return static_cast<DatFileEntry*>(memory);
}

void FileTableAllocator::deallocate(DatFileEntry* entries, std::size_t count) noexcept {
    // Must be given the count passed to allocate, so that the same branch and alignment are
    // chosen.
    const std::size_t bytes = count * sizeof(DatFileEntry);
    if (bytes < kHugeBytes / 2)
        ::operator delete(entries);
    else
        ::operator delete(entries, kHugeAlignment);
}

namespace {

bool id_below(const DatFileEntry& entry, std::uint32_t id) noexcept {
    return entry.id < id;
}

}  // namespace

const DatFileEntry* FileTable::find(std::uint32_t id) const noexcept {
    const DatFileEntry* found = std::lower_bound(begin(), end(), id, id_below);
    // When ids repeat, the first entry with that id is returned.
    return found != end() && found->id == id ? found : nullptr;
}

std::span<const DatFileEntry> FileTable::range(std::uint32_t first_id,
                                               std::uint32_t last_id) const noexcept {
    if (first_id > last_id)
        return {};
    const DatFileEntry* first = std::lower_bound(begin(), end(), first_id, id_below);
    // The view ends at the first id above last_id (found without computing
    // last_id + 1, which overflows for 0xFFFFFFFF).
    const DatFileEntry* last =
        std::upper_bound(first, end(), last_id,
                         [](std::uint32_t id, const DatFileEntry& entry) { return id < entry.id; });
    return {first, last};
}

}  // namespace quarnel_dat
