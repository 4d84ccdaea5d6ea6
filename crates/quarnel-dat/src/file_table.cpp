#include "quarnel_dat/file_table.hpp"

#include <algorithm>

namespace quarnel_dat {

namespace {

bool id_below(const DatFileEntry& entry, std::uint32_t id) noexcept {
    return entry.id < id;
}

}  // namespace

const DatFileEntry* FileTable::find(std::uint32_t id) const noexcept {
    const DatFileEntry* found = std::lower_bound(begin(), end(), id, id_below);
    return found != end() && found->id == id ? found : nullptr;
}

std::span<const DatFileEntry> FileTable::range(std::uint32_t first_id,
                                               std::uint32_t last_id) const noexcept {
    if (first_id > last_id)
        return {};
    const DatFileEntry* first = std::lower_bound(begin(), end(), first_id, id_below);
    // The end is the first id above last_id; searched from `first` on, and
    // without computing last_id + 1, which 0xFFFFFFFF has not.
    const DatFileEntry* last = std::upper_bound(
        first, end(), last_id, [](std::uint32_t id, const DatFileEntry& entry) { return id < entry.id; });
    return {first, last};
}

}  // namespace quarnel_dat
