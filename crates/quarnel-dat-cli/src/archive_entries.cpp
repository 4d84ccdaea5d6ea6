#include "archive_entries.hpp"

#include <algorithm>
#include <utility>

namespace quarnel_cli {

using quarnel_dat::DatDatabase;
using quarnel_dat::DatFileEntry;

namespace {

// Sorts by id in two passes of 16 bits each (least significant first). A
// retail directory has 100,000 entries in hash order; a comparison sort of
// them costs about as much as opening the archive, this a fraction of it.
void sort_by_id(std::vector<DatFileEntry>& entries) {
    constexpr std::size_t kSmall = 4096;
    if (entries.size() <= kSmall) {
        std::sort(entries.begin(), entries.end(),
                  [](const DatFileEntry& a, const DatFileEntry& b) { return a.id < b.id; });
        return;
    }
    constexpr std::size_t kBuckets = std::size_t{1} << 16;
    std::vector<std::uint32_t> low(kBuckets);
    std::vector<std::uint32_t> high(kBuckets);
    for (const DatFileEntry& entry : entries) {
        ++low[entry.id & 0xFFFFU];
        ++high[entry.id >> 16];
    }
    std::vector<DatFileEntry> scratch(entries.size());
    for (const unsigned shift : {0U, 16U}) {
        std::vector<std::uint32_t>& count = shift == 0 ? low : high;
        // A digit that every id shares moves nothing.
        if (count[(entries.front().id >> shift) & 0xFFFFU] == entries.size())
            continue;
        std::uint32_t start = 0;
        for (std::uint32_t& slot : count)
            start += std::exchange(slot, start);
        for (const DatFileEntry& entry : entries)
            scratch[count[(entry.id >> shift) & 0xFFFFU]++] = entry;
        entries.swap(scratch);
    }
}

}  // namespace

SortedEntries::SortedEntries(const DatDatabase& database) {
    entries_.reserve(database.files.size());
    for (const auto& [id, entry] : database.files)
        entries_.push_back(entry);
    sort_by_id(entries_);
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
