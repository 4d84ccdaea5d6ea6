/*
 * Lays out archive images in memory block by block. Each payload goes into a chain of blocks whose
 * first four bytes link to the next block; the blocks are placed in order, reversed, shuffled,
 * gapped or with one over-long tail, and the chain is remembered by its first block so later
 * writes can follow its layout. Files are only queued by add_file and are placed when
 * build_directory runs: it sorts every id, shapes a balanced tree of directory nodes, reserves the
 * node chains (scattered among the files if asked), and fills each node once all child offsets
 * exist. build writes the header last and returns the image, which patch calls may still change.
 */
#include "quarnel_dat/testkit/archive_builder.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>

#include "quarnel_dat/testkit/compressor.hpp"
#include "quarnel_dat/testkit/record_encoder.hpp"

namespace quarnel_dat::testkit {

namespace {

// A node has 62 branch offsets but room for only 61 entries; build_directory puts entry i between
// branches i and i + 1.
constexpr std::size_t kBranchSlots = 62;
constexpr std::size_t kMaxNodeEntries = 61;

// Every offset and size in the format is 32-bit, so this throws rather than let a larger image
// wrap to a small offset.
std::uint32_t to_offset(std::size_t value) {
    if (value > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("archive image grows past 4 GiB");
    }
    return static_cast<std::uint32_t>(value);
}

// Rounds up to whole units; for example, 1000 bytes in 256-byte blocks give 1024.
std::size_t round_up(std::size_t value, std::size_t unit) {
    return (value + unit - 1) / unit * unit;
}

}  // namespace

// The node is stored as 62 branches, then the entry count, then the entries one after another,
// with the rest left zero. The count comes from entry_count when set, else from the list, but at
// most 61 entries are written. A list of 70 therefore stores a count of 70 over 61 entries: an
// over-full node.
std::vector<std::uint8_t> encode_node(const NodeSpec& node) {
    std::vector<std::uint8_t> out(DatDatabase::kNodeSize, 0);
    for (std::size_t slot = 0; slot < kBranchSlots; ++slot) {
        store_u32_le(out.data() + 4 * slot, node.branches[slot]);
    }
    const auto count = node.entry_count.value_or(static_cast<std::uint32_t>(node.entries.size()));
    store_u32_le(out.data() + 4 * kBranchSlots, count);
    const std::size_t fitting = std::min(node.entries.size(), kMaxNodeEntries);
    for (std::size_t i = 0; i < fitting; ++i) {
        const DatFileEntry& e = node.entries[i];
        std::uint8_t* p = out.data() + 4 * kBranchSlots + 4 + DatFileEntry::kSize * i;
        store_u32_le(p, e.bit_flags);
        store_u32_le(p + 4, e.id);
        store_u32_le(p + 8, e.offset);
        store_u32_le(p + 12, e.size);
        store_u32_le(p + 16, e.timestamp);
        store_u32_le(p + 20, e.version);
    }
    return out;
}

// Each block spends 4 bytes on its link, so 8 is the least size that still leaves a data part; a
// 256-byte block size also sets dataset 2.
ArchiveBuilder::ArchiveBuilder(std::uint32_t block_size) : block_size_(block_size) {
    if (block_size < 8)
        throw std::invalid_argument("the layout needs blocks of 8 bytes or more");
    header_.magic = DatHeader::kMagic;
    header_.block_size = block_size;
    header_.dataset = block_size == 256 ? 2 : 1;
    const std::string_view version = "quarnel testkit";
    header_.version_string.assign(DatHeader::kVersionStringSize, 0);
    std::copy(version.begin(), version.end(), header_.version_string.begin());
    // The header ends at 400; payloads start on the next block boundary.
    image_.assign(round_up(DatHeader::kFileOffset + DatHeader::kSize, block_size_), 0);
}

// Appends whole zeroed blocks and returns where they start. The end is checked before resizing, so
// a request that is too large leaves the image unchanged. A request of 0 bytes adds nothing and
// returns the current end.
std::uint32_t ArchiveBuilder::allocate(std::size_t bytes) {
    const std::size_t start = image_.size();
    to_offset(start + round_up(bytes, block_size_));
    image_.resize(start + round_up(bytes, block_size_), 0);
    return static_cast<std::uint32_t>(start);
}

// Lays out and links the blocks of a chain for payload_size bytes, leaving their data zero for
// fill_chain to write. Each block carries block_size - 4 data bytes, and an empty payload still
// gets one block.
std::uint32_t ArchiveBuilder::place_chain(std::size_t payload_size, const ChainOptions& options) {
    const std::size_t data_size = block_size_ - 4;
    std::size_t block_count = std::max<std::size_t>(1, (payload_size + data_size - 1) / data_size);
    // A tail applies only when it cuts the chain short. Example: 64-byte blocks carry 60 bytes, so
    // 300 bytes need 5 blocks; with tail_after_blocks 2 there is one regular block of 60, then one
    // block holding the other 240 in 244 bytes, rounded to 256.
    const bool tail = options.tail_after_blocks > 0 && options.tail_after_blocks < block_count;
    if (tail)
        block_count = options.tail_after_blocks;
    // Regular blocks first (all of them, or all but the over-long tail).
    const std::size_t regular = tail ? block_count - 1 : block_count;

    std::vector<std::uint32_t> slots;
    // Gapped puts a block of 0xEE bytes after each used one, so reading the block that follows
    // instead of the linked one yields 0xEE.
    const std::size_t stride = options.order == BlockOrder::Gapped ? 2 : 1;
    if (regular > 0) {
        const std::uint32_t run = allocate(regular * stride * block_size_);
        for (std::size_t i = 0; i < regular; ++i) {
            slots.push_back(to_offset(run + i * stride * block_size_));
            if (stride == 2) {
                std::memset(image_.data() + run + (2 * i + 1) * block_size_, 0xEE, block_size_);
            }
        }
    }
    // Only the regular blocks are reordered; the tail is allocated afterwards and always ends the
    // chain. The shuffle depends only on the seed, so a chain comes out the same every run.
    switch (options.order) {
        case BlockOrder::Reversed:
            std::reverse(slots.begin(), slots.end());
            break;
        case BlockOrder::Shuffled: {
            std::mt19937_64 random(options.seed);
            std::shuffle(slots.begin(), slots.end(), random);
            break;
        }
        case BlockOrder::Sequential:
        case BlockOrder::Gapped:
            break;
    }

    // capacities records how many payload bytes each block holds, which fill_chain needs because a
    // tail block holds more than the rest.
    Chain chain;
    chain.blocks = slots;
    chain.capacities.assign(slots.size(), data_size);
    if (tail) {
        const std::size_t left = payload_size - regular * data_size;
        chain.blocks.push_back(allocate(4 + left));
        chain.capacities.push_back(left);
    }
    // Links in payload order; the last block ends the chain (or dangles).
    for (std::size_t i = 0; i + 1 < chain.blocks.size(); ++i) {
        store_u32_le(image_.data() + chain.blocks[i], chain.blocks[i + 1]);
    }
    // After a tail the last link is 0; otherwise it is whatever last_next_address gives, so a
    // chain can end pointing past the file or at another block.
    store_u32_le(image_.data() + chain.blocks.back(), tail ? 0 : options.last_next_address);

    const std::uint32_t first = chain.blocks.front();
    // Keyed by the first block, the same offset that entries and branches store.
    chains_[first] = std::move(chain);
    return first;
}

// Copies payload into the chain from payload position `position`, stepping over blocks by their
// recorded capacities. Example: with 60-byte blocks and position 100, block 0 (positions 0 to 59)
// is skipped and writing starts 40 bytes into block 1's data. Bytes past the last block throw,
// after those that fit are already written.
void ArchiveBuilder::fill_chain(std::uint32_t chain_offset, std::span<const std::uint8_t> payload,
                                std::size_t position) {
    const auto found = chains_.find(chain_offset);
    if (found == chains_.end())
        throw std::out_of_range("no chain starts at that offset");
    const Chain& chain = found->second;
    std::size_t block_start = 0;  // payload position of the current block's first byte
    std::size_t written = 0;
    for (std::size_t i = 0; i < chain.blocks.size() && written < payload.size(); ++i) {
        const std::size_t capacity = chain.capacities[i];
        const std::size_t at = position + written;
        if (at < block_start + capacity) {
            const std::size_t within = at - block_start;
            const std::size_t count = std::min(capacity - within, payload.size() - written);
            // The + 4 skips the block's link.
            std::memcpy(image_.data() + chain.blocks[i] + 4 + within, payload.data() + written,
                        count);
            written += count;
        }
        block_start += capacity;
    }
    if (written < payload.size())
        throw std::out_of_range("bytes run past the end of the chain");
}

std::uint32_t ArchiveBuilder::add_chain(std::span<const std::uint8_t> payload,
                                        const ChainOptions& options) {
    const std::uint32_t offset = place_chain(payload.size(), options);
    fill_chain(offset, payload);
    return offset;
}

std::uint32_t ArchiveBuilder::add_node(const NodeSpec& node, const ChainOptions& options) {
    return add_chain(encode_node(node), options);
}

// Only sizes and links a node's chain, so its offset is known before the nodes pointing at it are
// written; set_node fills it afterwards.
std::uint32_t ArchiveBuilder::reserve_node(const ChainOptions& options) {
    return place_chain(DatDatabase::kNodeSize, options);
}

void ArchiveBuilder::set_node(std::uint32_t node_offset, const NodeSpec& node) {
    fill_chain(node_offset, encode_node(node));
}

std::uint32_t ArchiveBuilder::add_raw(std::span<const std::uint8_t> bytes) {
    const std::uint32_t offset = allocate(bytes.size());
    if (!bytes.empty())
        std::memcpy(image_.data() + offset, bytes.data(), bytes.size());
    return offset;
}

void ArchiveBuilder::add_file(std::uint32_t id, std::vector<std::uint8_t> bytes,
                              const FileOptions& options) {
    // The file gets its offset, flags and compression only when build_directory places it.
    pending_.push_back(PendingFile{id, std::move(bytes), options});
}

void ArchiveBuilder::add_file(std::uint32_t id, std::span<const std::uint8_t> bytes,
                              const FileOptions& options) {
    add_file(id, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), options);
}

// Compression sets bit 0 of the flags, and the entry's size is the stored, compressed length. The
// queued bytes are dropped once they are in the image. entries_ keeps the last entry for an id,
// while entry_order_ keeps every placement, repeats included.
DatFileEntry ArchiveBuilder::place_file(PendingFile& file) {
    DatFileEntry entry;
    entry.id = file.id;
    entry.bit_flags = file.options.bit_flags;
    entry.timestamp = file.options.timestamp;
    entry.version = file.options.version;
    if (file.options.compress) {
        entry.bit_flags |= 1U;
        file.bytes = compress_lrs(file.bytes);
    }
    entry.size = to_offset(file.bytes.size());
    entry.offset = add_chain(file.bytes, file.options.chain);
    file.bytes = {};
    entries_.insert_or_assign(entry.id, entry);
    entry_order_.push_back(entry);
    return entry;
}

namespace {

// One node of the directory being built: the indices of its entries (into
// the sorted entry list) and of its children (into the node list).
struct ShapeNode {
    std::vector<std::size_t> entries;
    std::vector<std::size_t> children;
};

// Gives the entries a tree of `height` levels holds when each node has per_node entries and
// per_node + 1 children. With per_node 2, heights 1, 2 and 3 hold 2, 8 and 26. It saturates at the
// largest size_t instead of overflowing.
std::size_t subtree_capacity(std::size_t height, std::size_t per_node) {
    std::size_t capacity = per_node;
    for (std::size_t h = 1; h < height; ++h) {
        if (capacity > std::numeric_limits<std::size_t>::max() / (per_node + 2)) {
            return std::numeric_limits<std::size_t>::max();
        }
        capacity = per_node + (per_node + 1) * capacity;
    }
    return capacity;
}

// Builds the subtree over sorted entries [lo, hi) in pre-order; returns its index.
std::size_t shape(std::vector<ShapeNode>& nodes, std::size_t lo, std::size_t hi,
                  std::size_t per_node) {
    // Takes the least height whose capacity fits, so an empty range becomes one empty leaf.
    const std::size_t count = hi - lo;
    std::size_t height = 1;
    while (subtree_capacity(height, per_node) < count)
        ++height;

    // A parent takes its index before its children do, so nodes end up in pre-order and node 0 is
    // the root.
    const std::size_t index = nodes.size();
    nodes.emplace_back();
    if (height == 1) {
        for (std::size_t i = lo; i < hi; ++i)
            nodes[index].entries.push_back(i);
        return index;
    }
    // Splits the range into children with one separator entry between neighbours, spreading the
    // rest evenly, first children one larger. Example: per_node 2 and 5 entries need height 2;
    // child capacity 2 gives (5 + 1 + 2) / 3 = 2 children holding 4 entries, so [0, 2), separator
    // 2, [3, 5). Since count fits the capacity, there are never more than per_node + 1 children,
    // and none gets more than its capacity.
    const std::size_t child_capacity = subtree_capacity(height - 1, per_node);
    const std::size_t children = (count + 1 + child_capacity) / (child_capacity + 1);
    const std::size_t in_children = count - (children - 1);
    std::size_t at = lo;
    for (std::size_t c = 0; c < children; ++c) {
        const std::size_t take = in_children / children + (c < in_children % children ? 1 : 0);
        const std::size_t child = shape(nodes, at, at + take, per_node);
        nodes[index].children.push_back(child);
        at += take;
        if (c + 1 < children)
            nodes[index].entries.push_back(at++);
    }
    return index;
}

}  // namespace

// Files placed earlier, by an earlier directory build or otherwise, are listed in this tree again
// alongside the queued ones.
std::uint32_t ArchiveBuilder::build_directory(const DirectoryOptions& options) {
    const std::size_t per_node = options.max_entries_per_node;
    if (per_node < 1 || per_node > kMaxNodeEntries) {
        throw std::invalid_argument("a node holds 1 to 61 entries");
    }

    // Ids of every file, placed or pending, in ascending order.
    struct Item {
        std::uint32_t id;
        bool pending;
        std::size_t index;  // into entry_order_ or pending_
    };
    std::vector<Item> items;
    items.reserve(entry_order_.size() + pending_.size());
    for (std::size_t i = 0; i < entry_order_.size(); ++i)
        items.push_back({entry_order_[i].id, false, i});
    for (std::size_t i = 0; i < pending_.size(); ++i)
        items.push_back({pending_[i].id, true, i});
    // stable_sort keeps repeated ids in the order added, placed before queued, and every copy
    // stays in the tree as its own entry.
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return a.id < b.id; });

    std::vector<ShapeNode> nodes;
    shape(nodes, 0, items.size(), per_node);

    // Place pending files and reserve the nodes, interleaved when scattering.
    std::vector<std::uint32_t> node_offsets(nodes.size());
    std::vector<DatFileEntry> placed(pending_.size());
    std::size_t next_node = 0;
    // With scattering, node n is reserved before file i once n * files <= i * nodes, spreading the
    // nodes evenly: 3 nodes among 6 files land before files 0, 2 and 4. Without scattering, every
    // node follows every file.
    const auto place_nodes_until = [&](std::size_t file_index) {
        while (next_node < nodes.size() &&
               (!options.scatter_nodes || next_node * std::max<std::size_t>(pending_.size(), 1) <=
                                              file_index * nodes.size())) {
            node_offsets[next_node++] = reserve_node(options.node_chain);
        }
    };
    for (std::size_t i = 0; i < pending_.size(); ++i) {
        if (options.scatter_nodes)
            place_nodes_until(i);
        placed[i] = place_file(pending_[i]);
    }
    while (next_node < nodes.size())
        node_offsets[next_node++] = reserve_node(options.node_chain);
    pending_.clear();

    const auto entry_of = [&](const Item& item) {
        return item.pending ? placed[item.index] : entry_order_[item.index];
    };
    // Nodes are filled only now, when every offset exists; branch c holds child c, so children and
    // entries alternate in id order.
    for (std::size_t n = 0; n < nodes.size(); ++n) {
        NodeSpec spec;
        for (const std::size_t e : nodes[n].entries)
            spec.entries.push_back(entry_of(items[e]));
        for (std::size_t c = 0; c < nodes[n].children.size(); ++c) {
            spec.branches[c] = node_offsets[nodes[n].children[c]];
        }
        set_node(node_offsets[n], spec);
    }
    directory_nodes_ = node_offsets;
    // The root is node 0, the first in pre-order.
    set_root(node_offsets.front());
    return node_offsets.front();
}

const std::vector<std::uint32_t>& ArchiveBuilder::blocks_of(std::uint32_t chain_offset) const {
    const auto found = chains_.find(chain_offset);
    if (found == chains_.end())
        throw std::out_of_range("no chain starts at that offset");
    return found->second.blocks;
}

// Writes by payload position through the chain's layout, so the bytes land in the right block
// whatever the block order.
void ArchiveBuilder::patch_payload(std::uint32_t chain_offset, std::size_t position,
                                   std::span<const std::uint8_t> bytes) {
    fill_chain(chain_offset, bytes, position);
}

// Writes raw bytes anywhere, growing the image with zeros when they run past its end; the image
// may then stop off a block boundary.
void ArchiveBuilder::patch(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    const std::size_t end = static_cast<std::size_t>(offset) + bytes.size();
    if (end > image_.size())
        image_.resize(end, 0);
    if (!bytes.empty())
        std::memcpy(image_.data() + offset, bytes.data(), bytes.size());
}

void ArchiveBuilder::patch_u32(std::uint64_t offset, std::uint32_t value) {
    std::array<std::uint8_t, 4> bytes{};
    store_u32_le(bytes.data(), value);
    patch(offset, bytes);
}

// Files still queued are placed by build_directory with its default options. A nonzero file_size
// already set in the header is kept, so the header can claim a size other than the image's.
// Otherwise the size is the image's length at this call. The header goes at kFileOffset as 15
// words, then the version string at + 60 cut or padded to its fixed size, then version_minor at +
// 76.
const std::vector<std::uint8_t>& ArchiveBuilder::build() {
    if (!pending_.empty())
        build_directory();
    DatHeader header = header_;
    if (header.file_size == 0)
        header.file_size = to_offset(image_.size());
    std::uint8_t* p = image_.data() + DatHeader::kFileOffset;
    const std::array<std::uint32_t, 15> leading{
        header.magic,         header.block_size,     header.file_size,   header.dataset,
        header.subset,        header.free_head,      header.free_tail,   header.free_count,
        header.root_offset,   header.new_lru,        header.old_lru,     header.use_lru,
        header.master_map_id, header.engine_version, header.game_version};
    for (std::size_t i = 0; i < leading.size(); ++i)
        store_u32_le(p + 4 * i, leading[i]);
    std::vector<std::uint8_t> version = header.version_string;
    version.resize(DatHeader::kVersionStringSize, 0);
    std::memcpy(p + 60, version.data(), version.size());
    store_u32_le(p + 76, header.version_minor);
    return image_;
}

// The stream is checked after close, so a failure while flushing also throws.
std::filesystem::path ArchiveBuilder::write(const std::filesystem::path& path) {
    const auto& bytes = build();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
    return path;
}

}  // namespace quarnel_dat::testkit
