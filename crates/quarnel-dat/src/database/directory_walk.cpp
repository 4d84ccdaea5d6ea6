// The directory walk: every node of the tree from the header's root, read
// once, pre-order and lowest slot first, on a stack of our own rather than
// the call stack; and the table built from the entries it meets.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "database/block_chains.hpp"
#include "detail/format.hpp"
#include "quarnel_dat/database.hpp"
#include "quarnel_dat/detail/little_endian.hpp"

namespace quarnel_dat {

namespace {

using detail::load_u32_le;
using Entries = std::vector<DatFileEntry, FileTableAllocator>;

constexpr std::size_t kBranchCount = 62;
constexpr std::size_t kEntryCountAt = 4 * kBranchCount;
constexpr std::size_t kEntriesAt = kEntryCountAt + 4;
constexpr std::uint32_t kMaxEntries = 61;
static_assert(kEntriesAt + kMaxEntries * DatFileEntry::kSize == DatDatabase::kNodeSize);

// Entries are copied from a node as they lie on disk when the host's byte
// order and the record's layout allow it.
constexpr bool kEntriesAsOnDisk =
    std::endian::native == std::endian::little && sizeof(DatFileEntry) == DatFileEntry::kSize &&
    std::is_trivially_copyable_v<DatFileEntry> && std::is_standard_layout_v<DatFileEntry>;

void decode_entries(const std::uint8_t* bytes, std::size_t count, DatFileEntry* out) {
    if constexpr (kEntriesAsOnDisk) {
        std::memcpy(out, bytes, count * DatFileEntry::kSize);
    } else {
        for (std::size_t i = 0; i < count; ++i, bytes += DatFileEntry::kSize) {
            out[i] = DatFileEntry{load_u32_le(bytes),      load_u32_le(bytes + 4),
                                  load_u32_le(bytes + 8),  load_u32_le(bytes + 12),
                                  load_u32_le(bytes + 16), load_u32_le(bytes + 20)};
        }
    }
}

// Every node offset named so far: the root by the header, the others by a
// branch slot. Open addressing; 0 marks a free slot, as offset 0 names no node.
class OffsetSet {
  public:
    /// Adds `offset` (not 0); false when it was named before.
    bool insert(std::uint32_t offset) {
        if (2 * (count_ + 1) > slots_.size())
            grow();
        if (!place(offset))
            return false;
        ++count_;
        return true;
    }

  private:
    bool place(std::uint32_t offset) {
        const std::size_t mask = slots_.size() - 1;
        // Multiplicative hashing: offsets are often multiples of the block size.
        std::size_t i = static_cast<std::size_t>((offset * 0x9E3779B97F4A7C15ULL) >> shift_);
        while (slots_[i] != 0) {
            if (slots_[i] == offset)
                return false;
            i = (i + 1) & mask;
        }
        slots_[i] = offset;
        return true;
    }

    void grow() {
        std::vector<std::uint32_t> old(slots_.size() * 2, 0);
        old.swap(slots_);
        --shift_;
        for (const std::uint32_t offset : old) {
            if (offset != 0)
                place(offset);
        }
    }

    std::vector<std::uint32_t> slots_ = std::vector<std::uint32_t>(64, 0);
    unsigned shift_ = 64 - 6;
    std::size_t count_ = 0;
};

// The entries the walk has met, becoming the table.
//
// While the tree reads as a well-formed search tree (each node's entries
// ascending, each subtree's ids between the entries around its slot, as
// checked by the walk), entries arrive in their in-order places: ascending,
// no id twice, so they are the table as they stand. Once a node breaks that
// order, everything met so far (distinct ids, as the order held) stays as an
// older prefix and the rest arrives in walk order; the table is then sorted
// by id at the end, keeping for each id the entry met last. Whatever arrives
// in walk order is also sorted and thinned that way whenever it outgrows
// `limit`, so that entries repeated by nodes that share their blocks cannot
// pile up beyond what the file could hold.
class TableBuilder {
  public:
    explicit TableBuilder(std::size_t limit) : limit_(limit), thin_at_(limit) {
        // A file that could hold a table of huge-page size reserves room for
        // all its entries up to 16 MiB at once: no copies while the table
        // grows, and only the pages it fills are ever faulted in.
        constexpr std::size_t kHugeEntries =
            FileTableAllocator::kHugeBytes / 2 / sizeof(DatFileEntry);
        constexpr std::size_t kReserveEntries = (std::size_t{16} << 20) / sizeof(DatFileEntry);
        if (limit >= kHugeEntries)
            entries_.reserve(std::min(limit, kReserveEntries));
    }

    bool in_order() const noexcept { return in_order_; }
    std::size_t size() const noexcept { return entries_.size(); }
    std::size_t limit() const noexcept { return limit_; }

    void add(std::span<const DatFileEntry> entries) {
        entries_.insert(entries_.end(), entries.begin(), entries.end());
        if (!in_order_ && entries_.size() > thin_at_)
            thin();
    }
    void add(const DatFileEntry& entry) { add(std::span(&entry, 1)); }

    /// From now on entries arrive in walk order.
    void leave_order() noexcept { in_order_ = false; }

    /// The table's entries, ascending by id, and the ids met more than once.
    std::pair<Entries, std::vector<std::uint32_t>> finish() && {
        // Entries met in order were written once each, so the rest of the
        // array was never touched; what was thinned was.
        if (!in_order_) {
            thin();
            if (entries_.capacity() / 2 > entries_.size())
                entries_.shrink_to_fit();
        }
        return {std::move(entries_), std::move(duplicates_)};
    }

  private:
    // Sorts by id, stably, so that equal ids stay in walk order, and keeps the
    // last of each.
    void thin() {
        const auto by_id = [](const DatFileEntry& a, const DatFileEntry& b) { return a.id < b.id; };
        std::stable_sort(entries_.begin(), entries_.end(), by_id);
        std::vector<std::uint32_t> repeated;
        auto kept = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end();) {
            auto last = it;
            while (std::next(last) != entries_.end() && std::next(last)->id == it->id)
                ++last;
            if (last != it)
                repeated.push_back(it->id);
            *kept++ = *last;
            it = std::next(last);
        }
        entries_.erase(kept, entries_.end());
        if (!repeated.empty()) {
            std::vector<std::uint32_t> merged;
            merged.reserve(duplicates_.size() + repeated.size());
            std::set_union(duplicates_.begin(), duplicates_.end(), repeated.begin(), repeated.end(),
                           std::back_inserter(merged));
            duplicates_.swap(merged);
        }
        thin_at_ = std::max(limit_, 2 * entries_.size());
    }

    Entries entries_;
    std::vector<std::uint32_t> duplicates_;
    bool in_order_ = true;
    std::size_t limit_;
    std::size_t thin_at_;
};

// A node to read, with the ids its subtree must lie strictly between for
// the in-order reading to hold; or, with offset 0, the next entry waiting
// for its in-order place.
struct Task {
    std::uint32_t offset;
    std::int64_t above;
    std::int64_t below;
    std::uint32_t parent;  // the node that names it; 0 for the root
};
constexpr std::int64_t kNoIdBelow = -1;
constexpr std::int64_t kNoIdAbove = std::int64_t{1} << 32;

// Whether a node's entries fit the in-order reading: ascending, and strictly
// between the bounds of its place in the tree.
bool fits_between(std::span<const DatFileEntry> entries, std::int64_t above, std::int64_t below) {
    std::int64_t previous = above;
    for (const DatFileEntry& entry : entries) {
        if (entry.id <= previous)
            return false;
        previous = entry.id;
    }
    return previous < below;
}

// The two ordered tables as one: the entries of both, those of `later`
// replacing those of `earlier` with the same id; the ids either walk met
// more than once.
std::pair<Entries, std::vector<std::uint32_t>> merge_tables(
    std::span<const DatFileEntry> earlier, std::span<const std::uint32_t> earlier_duplicates,
    std::span<const DatFileEntry> later, std::span<const std::uint32_t> later_duplicates) {
    Entries entries;
    entries.reserve(earlier.size() + later.size());
    auto a = earlier.begin();
    auto b = later.begin();
    while (a != earlier.end() || b != later.end()) {
        if (b == later.end() || (a != earlier.end() && a->id < b->id)) {
            entries.push_back(*a++);
        } else {
            if (a != earlier.end() && a->id == b->id)
                ++a;
            entries.push_back(*b++);
        }
    }
    std::vector<std::uint32_t> duplicates;
    std::set_union(earlier_duplicates.begin(), earlier_duplicates.end(), later_duplicates.begin(),
                   later_duplicates.end(), std::back_inserter(duplicates));
    return {std::move(entries), std::move(duplicates)};
}

}  // namespace

Result<void> DatDatabase::read_directory() {
    // No well-formed directory lists more entries than the file holds whole
    // ones; past that, what arrives in walk order is thinned (see TableBuilder).
    TableBuilder table(static_cast<std::size_t>(
        std::max<std::uint64_t>(kMaxEntries, file_length_ / DatFileEntry::kSize)));
    OffsetSet named;
    std::vector<Task> tasks;
    std::vector<DatFileEntry> waiting;  // entries of nodes whose subtrees are being read

    // Everything waiting joins the table (its ids are distinct, the order
    // having held so far), and from now on entries arrive in walk order.
    const auto leave_order = [&] {
        table.leave_order();
        table.add(waiting);
        waiting.clear();
        std::erase_if(tasks, [](const Task& task) { return task.offset == 0; });
    };

    std::array<std::uint8_t, kNodeSize> node{};
    std::array<DatFileEntry, kMaxEntries> entries{};
    std::array<std::uint32_t, kBranchCount> children{};
    std::vector<std::uint8_t> window;

    // A node that cannot be read or is refused ends the walk, unless the
    // open salvages: then it is left out with its subtree, and noted.
    const auto refuse = [&](std::uint32_t offset, std::uint32_t parent, DatError error) {
        if (!salvage_)
            return std::optional<DatError>(std::move(error));
        skipped_nodes_.push_back({offset, parent, std::move(error)});
        return std::optional<DatError>();
    };

    if (header.root_offset != 0) {
        named.insert(header.root_offset);
        tasks.push_back({header.root_offset, kNoIdBelow, kNoIdAbove, 0});
    }
    while (!tasks.empty()) {
        const Task task = tasks.back();
        tasks.pop_back();
        if (task.offset == 0) {
            table.add(waiting.back());
            waiting.pop_back();
            continue;
        }

        if (!holds(kNodeSize)) {
            if (auto error = refuse(task.offset, task.parent, IoError::unexpected_eof()))
                return std::move(*error);
            continue;
        }
        // Nodes are read once each, so the mapping would only add the cost
        // of faulting their pages in: positioned reads are cheaper here.
        detail::ChainReader reader(file_.native_handle(), nullptr, header.block_size, task.offset,
                                   kNodeSize, &window);
        if (auto r = reader.read_all(node); !r) {
            if (auto error = refuse(task.offset, task.parent, std::move(r).error()))
                return std::move(*error);
            continue;
        }
        const std::uint32_t count = load_u32_le(node.data() + kEntryCountAt);
        if (count > kMaxEntries) {
            // The 62nd entry would start at the node's very end; the
            // reader's own error names the field it cannot read.
            Cursor past_end{std::span<const std::uint8_t>{}};
            if (auto error = refuse(task.offset, task.parent, DatFileEntry::read(past_end).error()))
                return std::move(*error);
            continue;
        }
        decode_entries(node.data() + kEntriesAt, count, entries.data());
        const std::span<const DatFileEntry> own(entries.data(), count);

        // A leaf's other slots mean nothing; otherwise the first count + 1
        // are followed. A node named a second time would be read a second
        // time (a cycle, or a node shared by two parents): refused here, at
        // the second naming.
        const bool leaf = load_u32_le(node.data()) == 0;
        const std::size_t followed = leaf ? 0 : std::size_t{count} + 1;
        for (std::size_t slot = 0; slot < followed; ++slot) {
            children[slot] = load_u32_le(node.data() + 4 * slot);
            if (children[slot] != 0 && !named.insert(children[slot])) {
                DatError error = DatError::Corruption{detail::format(
                    "directory node at offset 0x%08X is named a second time", children[slot])};
                if (auto refused = refuse(children[slot], task.offset, std::move(error)))
                    return std::move(*refused);
                children[slot] = 0;
            }
        }

        if (table.in_order() && !fits_between(own, task.above, task.below))
            leave_order();
        if (leaf || !table.in_order()) {
            table.add(own);
            for (std::size_t slot = followed; slot-- > 0;) {
                if (children[slot] != 0)
                    tasks.push_back({children[slot], 0, 0, task.offset});
            }
        } else {
            // In-order: slot 0's subtree, entry 0, slot 1's subtree, entry 1,
            // ... slot count's subtree; pushed the other way round.
            for (std::size_t slot = followed; slot-- > 0;) {
                if (slot < count) {
                    tasks.push_back({0, 0, 0, 0});
                    waiting.push_back(own[slot]);
                }
                if (children[slot] != 0) {
                    tasks.push_back({children[slot], slot == 0 ? task.above : own[slot - 1].id,
                                     slot < count ? own[slot].id : task.below, task.offset});
                }
            }
        }
        if (table.in_order() && table.size() + waiting.size() > table.limit())
            leave_order();
    }

    auto [walked, duplicates] = std::move(table).finish();
    if (files.empty() && files.duplicate_ids().empty()) {
        files = FileTable(std::move(walked), std::move(duplicates));
    } else {
        auto [merged, merged_duplicates] =
            merge_tables(files.entries_, files.duplicate_ids_, walked, duplicates);
        files = FileTable(std::move(merged), std::move(merged_duplicates));
    }
    return {};
}

}  // namespace quarnel_dat
