#pragma once

// Writes archives in the on-disk format, for tests, benchmarks and sample
// data: the header at offset 320, payloads in block chains (adjacent,
// reversed, shuffled or gapped blocks, over-long last blocks, dangling
// links), compressed payloads, a multi-level directory built from the files
// added, or directory nodes laid out by hand. Bytes can be patched afterwards
// to make broken archives.
//
//     ArchiveBuilder builder;                       // block size 1024, a portal header
//     builder.add_file(0x27000001, bytes);
//     builder.add_file(0x27000002, other, {.compress = true});
//     builder.write(dir / "portal.dat");            // lays out files and directory

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include <quarnel_dat/database.hpp>

namespace quarnel_dat::testkit {

/// Where the blocks of one chain go. They are always linked in payload
/// order; only their places in the file differ.
enum class BlockOrder : std::uint8_t {
    Sequential,  ///< adjacent, ascending
    Reversed,    ///< adjacent slots, the first block last
    Shuffled,    ///< adjacent slots in a seeded random order
    Gapped,      ///< ascending, with an unused block (filled with 0xEE) after each
};

struct ChainOptions {
    BlockOrder order = BlockOrder::Sequential;
    /// 0: every block but the last carries block_size - 4 bytes. n > 0: the
    /// chain ends at its n-th block, which holds every byte left in one
    /// stretch (an over-long last block, next_address 0).
    std::size_t tail_after_blocks = 0;
    /// Written as the last block's next_address: a dangling link that a
    /// reader must not follow once it has its bytes.
    std::uint32_t last_next_address = 0;
    std::uint64_t seed = 1;  ///< for BlockOrder::Shuffled
};

struct FileOptions {
    std::uint32_t bit_flags = 0;  ///< bit 0 is added when `compress` is set
    bool compress = false;        ///< store the bytes through `compress_lrs`
    std::uint32_t timestamp = 0;
    std::uint32_t version = 0;
    ChainOptions chain{};
};

struct DirectoryOptions {
    /// Entries per node, 1 to 61; fewer makes deeper trees from few files.
    std::size_t max_entries_per_node = 61;
    /// Nodes placed among the payloads, as in real archives, rather than all
    /// after them.
    bool scatter_nodes = true;
    ChainOptions node_chain{};
};

/// A directory node written as given.
struct NodeSpec {
    std::array<std::uint32_t, 62> branches{};
    std::vector<DatFileEntry> entries;  ///< at most 61 fit in a node
    /// Written as entry_count instead of entries.size() (e.g. 62).
    std::optional<std::uint32_t> entry_count;
};

/// Encodes a node's 1716-byte payload.
std::vector<std::uint8_t> encode_node(const NodeSpec& node);

class ArchiveBuilder {
  public:
    /// Header defaults: magic 0x5442, the given block size, dataset 1 for
    /// 1024-byte blocks and 2 for 256-byte blocks (a portal or cell archive),
    /// version_string "quarnel testkit" padded to 16 bytes.
    explicit ArchiveBuilder(std::uint32_t block_size = 1024);

    /// The header that is written at offset 320. `root_offset` is set by
    /// `set_root` / the directory; `file_size` 0 is replaced by the length of
    /// the image. Changing `block_size` here changes only the header field:
    /// the layout keeps the block size given to the constructor.
    DatHeader& header() noexcept { return header_; }
    std::uint32_t block_size() const noexcept { return block_size_; }

    // ---- Placed at once, at the end of the file ----

    /// Writes `payload` as a chain; returns the offset of its first block.
    std::uint32_t add_chain(std::span<const std::uint8_t> payload,
                            const ChainOptions& options = {});
    /// Writes a hand-laid directory node; returns its offset.
    std::uint32_t add_node(const NodeSpec& node, const ChainOptions& options = {});
    /// Allocates a node's chain to be filled by `set_node` (for links to
    /// nodes written later, such as cycles).
    std::uint32_t reserve_node(const ChainOptions& options = {});
    void set_node(std::uint32_t node_offset, const NodeSpec& node);
    /// Places `bytes` as they are, starting on a block boundary; returns the offset.
    std::uint32_t add_raw(std::span<const std::uint8_t> bytes);
    void set_root(std::uint32_t node_offset) noexcept { header_.root_offset = node_offset; }

    // ---- Files and the directory over them ----

    /// Queues a file; it is placed, with the directory, by `build_directory`
    /// (called by `build`/`write` when files are pending).
    void add_file(std::uint32_t id, std::vector<std::uint8_t> bytes,
                  const FileOptions& options = {});
    void add_file(std::uint32_t id, std::span<const std::uint8_t> bytes,
                  const FileOptions& options = {});
    /// Places the queued files and a balanced multi-level directory over all
    /// files added (a B-tree ordered by id: internal nodes hold separating
    /// entries, `entry_count` + 1 children), and makes it the root.
    std::uint32_t build_directory(const DirectoryOptions& options = {});
    /// The entries of the files placed so far, by id.
    const std::unordered_map<std::uint32_t, DatFileEntry>& entries() const noexcept {
        return entries_;
    }
    /// Offsets of the nodes `build_directory` wrote, in pre-order.
    const std::vector<std::uint32_t>& directory_nodes() const noexcept { return directory_nodes_; }

    // ---- Patching (for broken archives) ----

    /// Offsets of the blocks of the chain that starts at `chain_offset`, in link order.
    const std::vector<std::uint32_t>& blocks_of(std::uint32_t chain_offset) const;
    /// Overwrites payload bytes of a chain written by this builder, at payload position `position`.
    void patch_payload(std::uint32_t chain_offset, std::size_t position,
                       std::span<const std::uint8_t> bytes);
    /// Overwrites file bytes, growing the image if needed.
    void patch(std::uint64_t offset, std::span<const std::uint8_t> bytes);
    void patch_u32(std::uint64_t offset, std::uint32_t value);
    /// Sets a block's next_address.
    void link(std::uint32_t block_offset, std::uint32_t next_address) {
        patch_u32(block_offset, next_address);
    }

    // ---- Output ----

    /// The whole archive: header written, pending files placed. Stays valid
    /// until the builder is changed.
    const std::vector<std::uint8_t>& build();
    /// `build()` written to `path`; returns `path`.
    std::filesystem::path write(const std::filesystem::path& path);

  private:
    struct PendingFile {
        std::uint32_t id;
        std::vector<std::uint8_t> bytes;
        FileOptions options;
    };
    struct Chain {
        std::vector<std::uint32_t> blocks;
        std::vector<std::size_t> capacities;  // payload bytes each block holds
    };

    std::uint32_t allocate(std::size_t bytes);
    std::uint32_t place_chain(std::size_t payload_size, const ChainOptions& options);
    void fill_chain(std::uint32_t chain_offset, std::span<const std::uint8_t> payload,
                    std::size_t position = 0);
    DatFileEntry place_file(PendingFile& file);

    std::uint32_t block_size_;
    DatHeader header_;
    std::vector<std::uint8_t> image_;
    std::unordered_map<std::uint32_t, Chain> chains_;
    std::vector<PendingFile> pending_;
    std::unordered_map<std::uint32_t, DatFileEntry> entries_;
    std::vector<DatFileEntry> entry_order_;  // every placed file, in placing order
    std::vector<std::uint32_t> directory_nodes_;
};

}  // namespace quarnel_dat::testkit
