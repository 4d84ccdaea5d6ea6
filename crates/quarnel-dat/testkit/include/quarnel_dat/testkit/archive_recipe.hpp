#pragma once

// A compact byte description of an archive ("recipe"), for the structure-aware
// fuzz targets and their seeds. Every byte string is a valid recipe: fields read
// past its end are zero. A recipe names the block size, the directory's shape,
// the files (their bytes given literally or as a repeating pattern, their
// chains' layouts) and raw patches applied to the finished image; an archive
// built without patches is well formed, so every file must read back as given.
//
// Layout, integers little-endian:
//
//     u16 block size       8 + value % 2041
//     u8  entries per node 1 + value % 61
//     u8  directory flags  bit 0: scatter nodes; bits 1-2: node block order;
//                          bits 3-5: tail_after_blocks of node chains
//     u8  file count       value % 49
//     per file:
//         u32 id           (an id met before is skipped, the recipe read on)
//         u8  flags        bit 0: compress; bits 1-2: block order;
//                          bit 3: a dangling last link follows; bits 4-7: tail_after_blocks
//         u32 last link    only with flag bit 3
//         u16 length       value % 4097; for a pattern with bit 15 set,
//                          (value & 0x7FFF) * 8 (up to 256 KiB, chains longer
//                          than any read-ahead)
//         u8  content      0: `length` literal bytes follow; p > 0: a pattern of
//                          period p from the u32 seed that follows
//     u8  patch count      value % 9
//     per patch: u32 offset (modulo the image's size), u8 width (1 + value % 4),
//                u32 value (its low `width` bytes written)
//
// Files stop being added once their bytes reach 512 KiB in all.

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

namespace quarnel_dat::testkit {

struct RecipeFile {
    std::uint32_t id = 0;
    std::uint8_t flags = 0;
    std::uint32_t last_link = 0;  ///< written only when flags bit 3 is set
    /// Literal bytes when `period` is 0 (at most 4096 are kept).
    std::vector<std::uint8_t> bytes;
    std::uint8_t period = 0;
    std::uint32_t pattern_length = 0;  ///< above 4096: rounded down to a multiple of 8
    std::uint32_t pattern_seed = 0;
};

struct RecipePatch {
    std::uint32_t offset = 0;
    std::uint8_t width = 4;  ///< 1 to 4
    std::uint32_t value = 0;
};

struct Recipe {
    std::uint32_t block_size = 1024;  ///< 8 to 2048
    std::uint8_t entries_per_node = 61;
    std::uint8_t directory_flags = 1;
    std::vector<RecipeFile> files;     ///< at most 48
    std::vector<RecipePatch> patches;  ///< at most 8
};

struct RecipeArchive {
    std::vector<std::uint8_t> image;
    /// Every file's bytes by id, as `get_file` returns them while unpatched.
    std::unordered_map<std::uint32_t, std::vector<std::uint8_t>> contents;
    bool patched = false;
};

std::vector<std::uint8_t> encode_recipe(const Recipe& recipe);

/// Builds the archive a recipe describes.
RecipeArchive build_recipe(std::span<const std::uint8_t> recipe);

// A second kind of recipe: a directory drawn as a graph of up to 64 nodes
// whose slots name other nodes by index, so that trees, shared children,
// cycles, long chains of nodes and heavy repeats of the same children are a
// few bytes apart. Every entry's file is a prefix of one shared payload.
//
//     u8  node count     1 + value % 64
//     u8  block size     64 << (value % 5)
//     u8  root           node (value % count); 0xFF: no directory (root 0)
//     per node:
//         u8 entry count as stored (above 61 the node is over-full)
//         u8 id base     entry k has id base * 256 + k, so equal bases repeat ids
//         u8 slot count  value % 63 slot bytes follow; the other slots are 0
//         slot bytes     0: empty; 0xFF: an offset past the end of the file;
//                        v: node (v - 1) % count

struct GraphNode {
    std::uint8_t entry_count = 0;
    std::uint8_t id_base = 0;
    std::vector<std::uint8_t> slots;  ///< at most 62
};

struct DirectoryGraph {
    std::uint8_t block_size_code = 4;  ///< 1024-byte blocks
    std::uint8_t root = 0;
    std::vector<GraphNode> nodes;  ///< at most 64
};

std::vector<std::uint8_t> encode_directory_graph(const DirectoryGraph& graph);

/// The archive image of a directory graph.
std::vector<std::uint8_t> build_directory_graph(std::span<const std::uint8_t> graph);

}  // namespace quarnel_dat::testkit
