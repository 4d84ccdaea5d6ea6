/*
 * Turns a compact byte recipe into an archive image built with ArchiveBuilder, along with the
 * contents each file must read back as; encode_recipe writes the same layout from a Recipe. A
 * second layout describes directory nodes whose branches may point anywhere: at themselves, past
 * the file, or at a node with another parent. Both readers accept any bytes, since fields past the
 * end read as zero and each value is brought into range with a modulo rather than refused.
 */
#include "quarnel_dat/testkit/archive_recipe.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "quarnel_dat/testkit/archive_builder.hpp"
#include "quarnel_dat/testkit/record_encoder.hpp"

namespace quarnel_dat::testkit {

namespace {

// These limits keep a recipe's archive small: at most 48 files, 4096 stored bytes each, 512 KiB in
// all, 8 patches and 64 graph nodes.
constexpr std::size_t kMaxFiles = 48;
constexpr std::size_t kMaxPatches = 8;
constexpr std::size_t kMaxGraphNodes = 64;
constexpr std::size_t kMaxFileLength = 4096;
constexpr std::size_t kMaxTotalBytes = 512 * 1024;
// With its top bit set, a pattern's stored length counts units of 8 bytes, reaching 0x7FFF * 8 =
// 262136 bytes.
constexpr std::uint16_t kLongPattern = 0x8000;

// Within a file's flags, bit 0 compresses, bits 1 and 2 pick the block order, bit 3 adds a
// last-link field, and bits 4 to 7 give tail_after_blocks.
constexpr std::uint8_t kCompress = 0x01;
constexpr std::uint8_t kDanglingLink = 0x08;

// Reads the recipe front to back; past its end every field is zero.
class RecipeReader {
  public:
    explicit RecipeReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::uint8_t u8() { return position_ < bytes_.size() ? bytes_[position_++] : 0; }
    // The low byte goes into its own variable first, because inside one expression the order of
    // the two u8 calls would be unspecified.
    std::uint16_t u16() {
        const std::uint16_t low = u8();
        return static_cast<std::uint16_t>(low | (u8() << 8));
    }
    std::uint32_t u32() {
        const std::uint32_t low = u16();
        return low | (std::uint32_t{u16()} << 16);
    }
    // Missing bytes come back as zeros, so the vector always holds count bytes.
    std::vector<std::uint8_t> bytes(std::size_t count) {
        std::vector<std::uint8_t> out(count, 0);
        const std::size_t available = std::min(count, bytes_.size() - position_);
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(position_), available,
                    out.begin());
        position_ += available;
        return out;
    }

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

// Builds a unit of `period` bytes, each the top byte of the next state of a linear congruential
// generator, and repeats it to length: period 3 gives u0 u1 u2 u0 u1 and so on. The same seed
// gives the same bytes. period must not be 0.
std::vector<std::uint8_t> pattern(std::size_t length, std::uint8_t period, std::uint32_t seed) {
    std::vector<std::uint8_t> unit(period);
    std::uint32_t state = seed;
    for (std::uint8_t& byte : unit) {
        state = state * 1103515245U + 12345U;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    std::vector<std::uint8_t> out(length);
    for (std::size_t i = 0; i < length; ++i)
        out[i] = unit[i % period];
    return out;
}

// Only the low two bits pick the order, so every byte names one of four orders.
ChainOptions chain_options(std::uint8_t order, std::size_t tail_after_blocks, std::uint64_t seed) {
    ChainOptions options;
    options.order = static_cast<BlockOrder>(order & 3U);
    options.tail_after_blocks = tail_after_blocks;
    options.seed = seed;
    return options;
}

}  // namespace

// Clamps each value into the range build_recipe reduces it to: block_size 8 to 2048 is stored less
// 8 and read back as 8 + value % 2041. Files beyond 48 and patches beyond 8 are dropped.
std::vector<std::uint8_t> encode_recipe(const Recipe& recipe) {
    std::vector<std::uint8_t> out;
    const auto put_u16 = [&](std::uint32_t value) {
        out.push_back(static_cast<std::uint8_t>(value));
        out.push_back(static_cast<std::uint8_t>(value >> 8));
    };
    put_u16(std::clamp<std::uint32_t>(recipe.block_size, 8, 2048) - 8);
    put_u8(out,
           static_cast<std::uint8_t>(std::clamp<std::uint8_t>(recipe.entries_per_node, 1, 61) - 1));
    put_u8(out, recipe.directory_flags);
    const std::size_t files = std::min(recipe.files.size(), kMaxFiles);
    put_u8(out, static_cast<std::uint8_t>(files));
    for (std::size_t i = 0; i < files; ++i) {
        const RecipeFile& file = recipe.files[i];
        put_u32_le(out, file.id);
        put_u8(out, file.flags);
        if ((file.flags & kDanglingLink) != 0)
            put_u32_le(out, file.last_link);
        // A raw file stores period 0 and then its bytes, cut at 4096; a patterned file stores only
        // its seed.
        if (file.period == 0) {
            const std::size_t length = std::min(file.bytes.size(), kMaxFileLength);
            put_u16(static_cast<std::uint32_t>(length));
            put_u8(out, 0);
            out.insert(out.end(), file.bytes.begin(),
                       file.bytes.begin() + static_cast<std::ptrdiff_t>(length));
        } else {
            const std::uint32_t length = file.pattern_length;
            // Pattern lengths over 4096 are stored in units of 8, rounded down: 5001 becomes
            // 0x8000 | 625 and reads back as 5000.
            put_u16(length <= kMaxFileLength ? length
                                             : kLongPattern | std::min(length / 8, 0x7FFFU));
            put_u8(out, file.period);
            put_u32_le(out, file.pattern_seed);
        }
    }
    const std::size_t patches = std::min(recipe.patches.size(), kMaxPatches);
    put_u8(out, static_cast<std::uint8_t>(patches));
    for (std::size_t i = 0; i < patches; ++i) {
        const RecipePatch& patch = recipe.patches[i];
        put_u32_le(out, patch.offset);
        // The width 1 to 4 is stored less 1.
        put_u8(out, static_cast<std::uint8_t>(std::clamp<std::uint8_t>(patch.width, 1, 4) - 1));
        put_u32_le(out, patch.value);
    }
    return out;
}

RecipeArchive build_recipe(std::span<const std::uint8_t> recipe) {
    RecipeReader in(recipe);
    const std::uint32_t block_size = 8U + in.u16() % 2041U;
    DirectoryOptions directory;
    directory.max_entries_per_node = 1U + in.u8() % 61U;
    const std::uint8_t directory_flags = in.u8();
    directory.scatter_nodes = (directory_flags & 1U) != 0;
    directory.node_chain = chain_options(static_cast<std::uint8_t>(directory_flags >> 1),
                                         (directory_flags >> 3) & 7U, block_size);

    RecipeArchive out;
    ArchiveBuilder builder(block_size);
    // Gives 0 to 48 files.
    const std::size_t file_count = in.u8() % (kMaxFiles + 1);
    std::size_t total = 0;
    for (std::size_t i = 0; i < file_count; ++i) {
        const std::uint32_t id = in.u32();
        const std::uint8_t flags = in.u8();
        const std::uint32_t last_link = (flags & kDanglingLink) != 0 ? in.u32() : 0;
        const std::uint16_t stored_length = in.u16();
        const std::uint8_t period = in.u8();
        const std::size_t length = period != 0 && (stored_length & kLongPattern) != 0
                                       ? std::size_t{stored_length & 0x7FFFU} * 8
                                       : stored_length % (kMaxFileLength + 1);
        // The bytes or the seed are read before the checks below, so a skipped file still uses up
        // its fields and later files stay aligned.
        std::vector<std::uint8_t> bytes =
            period == 0 ? in.bytes(length) : pattern(length, period, in.u32());
        // Files that would push the total past 512 KiB, or that repeat an id, are left out of both
        // the archive and contents.
        if (total + length > kMaxTotalBytes || out.contents.count(id) != 0)
            continue;
        total += length;

        FileOptions options;
        options.compress = (flags & kCompress) != 0;
        // Chain seeds come from the id, and node chain seeds from the block size, so one recipe
        // always gives one image.
        options.chain = chain_options(static_cast<std::uint8_t>(flags >> 1), flags >> 4U, id);
        options.chain.last_next_address = last_link;
        // contents holds the uncompressed bytes, which is what a read of the file must give back.
        out.contents.emplace(id, bytes);
        builder.add_file(id, std::move(bytes), options);
    }
    builder.build_directory(directory);
    // out.image is a copy, so the patches below change it alone.
    out.image = builder.build();

    const std::size_t patch_count = in.u8() % (kMaxPatches + 1);
    for (std::size_t i = 0; i < patch_count; ++i) {
        const std::uint32_t offset = in.u32();
        const std::size_t width = 1U + in.u8() % 4U;
        const std::uint32_t value = in.u32();
        // patched is set for any patch read, even one that rewrites the bytes already there.
        out.patched = true;
        // The offset wraps into the image, which is never empty because the header area fills at
        // least one block. Bytes beyond the end are dropped, and the value is written
        // little-endian.
        const std::size_t at = offset % out.image.size();
        for (std::size_t b = 0; b < width && at + b < out.image.size(); ++b)
            out.image[at + b] = static_cast<std::uint8_t>(value >> (8 * b));
    }
    return out;
}

// Stores the node count less 1 (an empty list becomes one default node), the block size code and
// the root byte. Then, per node, it stores the declared entry count, the id base, and up to 62
// slot bytes.
std::vector<std::uint8_t> encode_directory_graph(const DirectoryGraph& graph) {
    std::vector<std::uint8_t> out;
    const std::size_t count = std::clamp<std::size_t>(graph.nodes.size(), 1, kMaxGraphNodes);
    put_u8(out, static_cast<std::uint8_t>(count - 1));
    put_u8(out, graph.block_size_code);
    put_u8(out, graph.root);
    for (std::size_t i = 0; i < count; ++i) {
        const GraphNode node = i < graph.nodes.size() ? graph.nodes[i] : GraphNode{};
        const std::size_t slots = std::min<std::size_t>(node.slots.size(), 62);
        put_u8(out, node.entry_count);
        put_u8(out, node.id_base);
        put_u8(out, static_cast<std::uint8_t>(slots));
        out.insert(out.end(), node.slots.begin(),
                   node.slots.begin() + static_cast<std::ptrdiff_t>(slots));
    }
    return out;
}

std::vector<std::uint8_t> build_directory_graph(std::span<const std::uint8_t> graph) {
    RecipeReader in(graph);
    const std::size_t count = 1U + in.u8() % kMaxGraphNodes;
    // Picks a block size of 64, 128, 256, 512 or 1024.
    ArchiveBuilder builder(64U << (in.u8() % 5U));
    const std::uint8_t root = in.u8();

    // The payload every entry reads a prefix of; compressed entries expand it.
    std::vector<std::uint8_t> payload(64);
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<std::uint8_t>(i % 8 == 0 ? 0x10 : 'a' + i % 26);
    const std::uint32_t data = builder.add_chain(payload);

    // All nodes are reserved before any is written, so a branch can reach any node, earlier, later
    // or itself, giving cycles and shared children. Node i uses block order i & 3 and seed i + 1.
    std::vector<std::uint32_t> offsets(count);
    for (std::size_t i = 0; i < count; ++i) {
        offsets[i] = builder.reserve_node(chain_options(static_cast<std::uint8_t>(i), 0, i + 1));
    }
    // Only set_node follows, filling reserved blocks without growing the image, so this offset
    // stays 4096 bytes past the final image's end.
    const auto past_end = static_cast<std::uint32_t>(builder.build().size() + 4096);
    for (std::size_t i = 0; i < count; ++i) {
        NodeSpec node;
        const std::uint8_t entry_count = in.u8();
        const std::uint32_t id_base = in.u8();
        const std::size_t slots = in.u8() % 63U;
        // Slot byte 0 leaves the branch unset, 0xFF points past the file, and any other byte t
        // picks node (t - 1) % count.
        for (std::size_t slot = 0; slot < slots; ++slot) {
            const std::uint8_t target = in.u8();
            if (target == 0xFF)
                node.branches[slot] = past_end;
            else if (target != 0)
                node.branches[slot] = offsets[(target - 1U) % count];
        }
        // The declared count is the byte as given, up to 255, while at most 61 entries are stored,
        // so counts above 61 make over-full nodes.
        node.entry_count = entry_count;
        for (std::uint32_t k = 0; k < std::min<std::uint32_t>(entry_count, 61); ++k) {
            // Ids repeat across nodes that share an id_base. Entry k reads the first k + 4 bytes
            // of the shared payload, from 4 to 64, and odd ids carry flag bit 0.
            const std::uint32_t id = id_base << 8 | k;
            node.entries.push_back({id & 1U, id, data, k + 4, 0, 0});
        }
        builder.set_node(offsets[i], node);
    }
    // Root byte 0xFF sets the root offset to 0; any other byte picks a node modulo the count.
    builder.set_root(root == 0xFF ? 0 : offsets[root % count]);
    return builder.build();
}

}  // namespace quarnel_dat::testkit
