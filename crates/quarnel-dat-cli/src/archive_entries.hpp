#pragma once

// The one place that reads DatDatabase::files. Every subcommand sees the
// directory through these functions: its entries in ascending id order, a
// lookup by id, and the ids it holds more than once.

#include <cstdint>
#include <span>
#include <vector>

#include <quarnel_dat/database.hpp>

namespace quarnel_cli {

/// Every directory entry of `database`, in ascending id order.
class SortedEntries {
  public:
    explicit SortedEntries(const quarnel_dat::DatDatabase& database);

    std::span<const quarnel_dat::DatFileEntry> all() const noexcept { return entries_; }
    std::size_t size() const noexcept { return entries_.size(); }
    /// The entry of `id`, or null.
    const quarnel_dat::DatFileEntry* find(std::uint32_t id) const noexcept;

  private:
    // The directory keeps its entries in a hash map, so they are copied out
    // and sorted here.
    std::vector<quarnel_dat::DatFileEntry> entries_;
};

/// The entry of `id`, or null, without sorting the whole directory.
const quarnel_dat::DatFileEntry* find_entry(const quarnel_dat::DatDatabase& database,
                                            std::uint32_t id);

/// Ids that occur in the directory more than once, ascending.
std::vector<std::uint32_t> duplicate_ids(const quarnel_dat::DatDatabase& database);

}  // namespace quarnel_cli
