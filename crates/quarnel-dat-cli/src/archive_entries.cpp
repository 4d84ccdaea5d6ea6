#include "archive_entries.hpp"

#include <algorithm>
#include <memory>
#include <utility>

namespace quarnel_cli {

using quarnel_dat::DatDatabase;
using quarnel_dat::DatFileEntry;

// A retail directory has 100,000 entries in hash order; a comparison sort of
// them costs about as much as opening the archive. Larger directories are
// sorted by id in two passes of 16 bits each (least significant first) over
// keys of id and position, a third the size of an entry, and the entries are
// then gathered in that order.
SortedEntries::SortedEntries(const DatDatabase& database) {
    constexpr std::size_t kSmall = 4096;
    const std::size_t count = database.files.size();
    if (count <= kSmall) {
        entries_.reserve(count);
        for (const auto& [id, entry] : database.files)
            entries_.push_back(entry);
        std::sort(entries_.begin(), entries_.end(),
                  [](const DatFileEntry& a, const DatFileEntry& b) { return a.id < b.id; });
        return;
    }

    constexpr std::size_t kBuckets = std::size_t{1} << 16;
    std::vector<std::uint32_t> low(kBuckets);
    std::vector<std::uint32_t> high(kBuckets);
    std::vector<DatFileEntry> unsorted;
    unsorted.reserve(count);
    auto keys = std::make_unique_for_overwrite<std::uint64_t[]>(count);
    auto scratch = std::make_unique_for_overwrite<std::uint64_t[]>(count);
    for (const auto& [id, entry] : database.files) {
        keys[unsorted.size()] = std::uint64_t{id} << 32 | unsorted.size();
        unsorted.push_back(entry);
        ++low[id & 0xFFFFU];
        ++high[id >> 16];
    }
    for (const unsigned shift : {32U, 48U}) {
        std::vector<std::uint32_t>& counts = shift == 32 ? low : high;
        // A digit that every id shares moves nothing.
        if (counts[(keys[0] >> shift) & 0xFFFFU] == count)
            continue;
        std::uint32_t start = 0;
        for (std::uint32_t& slot : counts)
            start += std::exchange(slot, start);
        for (std::size_t i = 0; i < count; ++i)
            scratch[counts[(keys[i] >> shift) & 0xFFFFU]++] = keys[i];
        keys.swap(scratch);
    }
    entries_.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        entries_.push_back(unsorted[keys[i] & 0xFFFFFFFFU]);
}

const DatFileEntry* SortedEntries::find(std::uint32_t id) const noexcept {
    const auto found = std::lower_bound(
        entries_.begin(), entries_.end(), id,
        [](const DatFileEntry& entry, std::uint32_t wanted) { return entry.id < wanted; });
    return found != entries_.end() && found->id == id ? &*found : nullptr;
}

const DatFileEntry* find_entry(const DatDatabase& database, std::uint32_t id) {
    const auto found = database.files.find(id);
    return found != database.files.end() ? &found->second : nullptr;
}

std::vector<std::uint32_t> duplicate_ids(const DatDatabase& database) {
    // The directory keeps one entry per id (a later one replaces an earlier
    // one while the archive is opened), so it cannot tell that an id occurred
    // twice. When it keeps that knowledge, report it from here; `verify`
    // shows whatever this returns.
    static_cast<void>(database);
    return {};
}

}  // namespace quarnel_cli
