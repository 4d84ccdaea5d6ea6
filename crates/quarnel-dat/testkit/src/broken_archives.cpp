/*
 * Builds a catalogue of damaged archive images for tests, each recorded with the error kind and
 * message text that reading it should produce. Cases built by `opening` carry no file id and must
 * fail when the archive is opened. Cases built by `reading` name a file id whose read must fail.
 * Most cases start from `sample_archive`, a fixed archive of forty files with mixed compression
 * and block orders. That archive is then damaged: cut short with `cut_archive`, patched in place,
 * relinked, or given a different header block size. The remaining cases are small archives built
 * node by node with `NodeSpec`.
 */
#include "quarnel_dat/testkit/broken_archives.hpp"

#include <array>
#include <string>
#include <string_view>

#include "quarnel_dat/testkit/plain_archive.hpp"

namespace quarnel_dat::testkit {

namespace {

// Produces `length` bytes that depend only on `id`, so every build of the sample archive is
// identical.
std::vector<std::uint8_t> sample_bytes(std::uint32_t id, std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    // Seeding from the id gives each file its own noise while keeping repeated builds equal.
    std::uint32_t state = id * 2654435761U + 1;
    for (std::size_t i = 0; i < length; ++i) {
        // Text-like runs with some noise, so that compression has work to do.
        state = state * 1103515245U + 12345U;
        // Every seventh byte is the top byte of the generator state. The other bytes spell
        // letters, each repeated three times, cycling through the alphabet: i=1,2 give 'a', i=3..5
        // give 'b', and i=7 is noise again.
        bytes[i] = (i % 7 == 0) ? static_cast<std::uint8_t>(state >> 24)
                                : static_cast<std::uint8_t>('a' + (i / 3) % 26);
    }
    return bytes;
}

// Splits a value into four bytes, least significant first, for in-place patches. For example, 62
// becomes {62, 0, 0, 0}.
std::array<std::uint8_t, 4> u32_bytes(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// Expected message text for every `Io` case below, where a read runs past the end of the image.
constexpr std::string_view kEof = "failed to fill whole buffer";

}  // namespace

// Forty ids in three ranges: 16 consecutive, 12 spaced three apart, and 12 consecutive. The order
// of this list fixes each file's options and size in `sample_archive`.
std::vector<std::uint32_t> sample_archive_ids() {
    std::vector<std::uint32_t> ids;
    for (std::uint32_t i = 1; i <= 16; ++i)
        ids.push_back(0x27000000U + i);
    for (std::uint32_t i = 1; i <= 12; ++i)
        ids.push_back(0x06000000U + i * 3);
    for (std::uint32_t i = 1; i <= 12; ++i)
        ids.push_back(0x0E000000U + i);
    return ids;
}

// Adds the forty sample files in id order, so file n's options and size follow from its position n
// in the list. The directory is built last, over all the added files.
ArchiveBuilder sample_archive(std::uint32_t block_size) {
    ArchiveBuilder builder(block_size);
    constexpr std::array<BlockOrder, 4> kOrders{BlockOrder::Sequential, BlockOrder::Reversed,
                                                BlockOrder::Shuffled, BlockOrder::Gapped};
    std::size_t n = 0;
    for (const std::uint32_t id : sample_archive_ids()) {
        FileOptions options;
        // Compresses one file in three: n = 1, 4, 7, and so on.
        options.compress = n % 3 == 1;
        options.chain.order = kOrders[n % kOrders.size()];
        options.chain.seed = id;
        // Sizes range from 40 to 3039 bytes. For example, n=0 gives 40, n=1 gives 651, and n=5
        // gives 40 + 3055 % 3000 = 95.
        builder.add_file(id, sample_bytes(id, 40 + (n * 611) % 3000), options);
        ++n;
    }
    DirectoryOptions directory;
    // Three entries per node spread the forty files over many directory nodes. Later cases rely on
    // this when they take `directory_nodes()[1]` and a leaf distinct from the root.
    directory.max_entries_per_node = 3;
    builder.build_directory(directory);
    return builder;
}

// A `length` at or beyond the image size returns the whole image unchanged.
std::vector<std::uint8_t> cut_archive(std::size_t length, std::uint32_t block_size) {
    ArchiveBuilder builder = sample_archive(block_size);
    std::vector<std::uint8_t> bytes = builder.build();
    if (length < bytes.size())
        bytes.resize(length);
    return bytes;
}

std::vector<BrokenArchive> broken_archives() {
    std::vector<BrokenArchive> out;
    // Records a case with no file id; the error is expected while the archive is opened.
    const auto opening = [&](std::string name, std::vector<std::uint8_t> bytes, DatError::Kind kind,
                             std::string part) {
        out.push_back({std::move(name), std::move(bytes), std::nullopt, kind, std::move(part)});
    };
    // Records a case whose error is expected only when file `id` is read.
    const auto reading = [&](std::string name, std::vector<std::uint8_t> bytes, std::uint32_t id,
                             DatError::Kind kind, std::string part) {
        out.push_back({std::move(name), std::move(bytes), id, kind, std::move(part)});
    };
    using Kind = DatError::Kind;

    // Headers cut short: the field that could not be read is named.
    opening("empty file", {}, Kind::BinRead, "While parsing field 'magic' in DatHeader");
    // The expected text depends on where the cut falls. Cuts inside a header field name that
    // field, but the cut at 390 gives a different message.
    opening("cut before the header", cut_archive(300), Kind::BinRead,
            "While parsing field 'magic' in DatHeader");
    opening("cut inside magic", cut_archive(323), Kind::BinRead,
            "While parsing field 'magic' in DatHeader");
    opening("cut inside free_count", cut_archive(350), Kind::BinRead,
            "While parsing field 'free_count' in DatHeader");
    opening("cut inside version_string", cut_archive(390), Kind::BinRead,
            "not enough bytes in reader");
    opening("cut inside version_minor", cut_archive(399), Kind::BinRead,
            "While parsing field 'version_minor' in DatHeader");
    // This image is long enough to hold the header, so the failure happens later, as an `Io` short
    // read.
    opening("cut inside the directory", cut_archive(1500), Kind::Io, std::string(kEof));

    // Over-full nodes: the 62nd entry runs past the node.
    {
        ArchiveBuilder builder;
        NodeSpec root;
        root.entry_count = 62;
        builder.set_root(builder.add_node(root));
        opening("root with entry_count 62", builder.build(), Kind::BinRead,
                "While parsing field 'bit_flags' in DatFileEntry");
    }
    {
        ArchiveBuilder builder;
        NodeSpec root;
        // The largest 32-bit count fails at the same field as 62 does.
        root.entry_count = 0xFFFFFFFFU;
        builder.set_root(builder.add_node(root));
        opening("root with entry_count 4294967295", builder.build(), Kind::BinRead,
                "While parsing field 'bit_flags' in DatFileEntry");
    }
    {
        ArchiveBuilder builder = sample_archive();
        const std::uint32_t leaf = builder.directory_nodes().back();
        // Writes 62 as four little-endian bytes at payload offset 248 of the last directory node,
        // leaving every other node untouched.
        builder.patch_payload(leaf, 248, u32_bytes(62));
        opening("leaf deep in the tree with entry_count 62", builder.build(), Kind::BinRead,
                "While parsing field 'bit_flags' in DatFileEntry");
    }

    // Chains that leave the file.
    {
        ArchiveBuilder builder = sample_archive();
        // The image size is taken before the root is moved, so the new root lies 4096 bytes past
        // the real end.
        const auto& image = builder.build();
        builder.set_root(static_cast<std::uint32_t>(image.size() + 4096));
        opening("root past the end of the file", builder.build(), Kind::Io, std::string(kEof));
    }
    {
        ArchiveBuilder builder = sample_archive();
        const std::uint32_t node = builder.directory_nodes()[1];
        const auto size = static_cast<std::uint32_t>(builder.build().size());
        // Relinks the first block of the second directory node to 10 KiB past the end of the
        // image.
        builder.link(builder.blocks_of(node).front(), size + 10 * 1024);
        opening("node chain past the end of the file", builder.build(), Kind::Io,
                std::string(kEof));
    }
    {
        ArchiveBuilder builder = sample_archive();
        // A file of more than one block, so that its first link is followed.
        std::uint32_t id = 0;
        // Keeps the last id, in sample order, whose stored size exceeds 2040 bytes. Such a file
        // spans more than one block, so its chain link is actually followed.
        for (const std::uint32_t candidate : sample_archive_ids()) {
            if (builder.entries().at(candidate).size > 2 * 1020)
                id = candidate;
        }
        const DatFileEntry entry = builder.entries().at(id);
        const auto size = static_cast<std::uint32_t>(builder.build().size());
        // The archive still opens; only reading this file reaches the bad link, which is why the
        // case goes through `reading`.
        builder.link(builder.blocks_of(entry.offset).front(), size + 1024);
        reading("file chain past the end of the file", builder.build(), id, Kind::Io,
                std::string(kEof));
    }
    {
        ArchiveBuilder builder;
        NodeSpec root;
        // One image serves three `reading` cases below, each asking for a different one of these
        // entries.
        root.entries.push_back({0, 0x0E000001U, 0xFFFFFF00U, 64, 0, 0});
        root.entries.push_back({0, 0x0E000002U, 1024, 0xFFFFFFF0U, 0, 0});
        root.entries.push_back({1, 0x0E000003U, 1024, 0xFFFFFFFFU, 0, 0});
        builder.set_root(builder.add_node(root));
        const auto bytes = builder.build();
        reading("file offset past the end of the file", bytes, 0x0E000001U, Kind::Io,
                std::string(kEof));
        reading("file size larger than the archive", bytes, 0x0E000002U, Kind::Io,
                std::string(kEof));
        reading("compressed file size larger than the archive", bytes, 0x0E000003U, Kind::Io,
                std::string(kEof));
    }

    // Directory nodes named twice.
    {
        ArchiveBuilder builder = sample_archive();
        const std::uint32_t root = builder.directory_nodes().front();
        const std::uint32_t leaf = builder.directory_nodes().back();
        // Writes the root's offset at payload byte 0 of the last node. The expected error names
        // the root, the node reached a second time.
        builder.patch_payload(leaf, 0, u32_bytes(root));
        opening("leaf linking back to the root", builder.build(), Kind::Corruption,
                "directory node at offset " + offset_text(root));
    }
    {
        ArchiveBuilder builder;
        const std::uint32_t root = builder.reserve_node();
        NodeSpec spec;
        // `reserve_node` hands out the offset before the node exists, which lets a node list
        // itself or a later node as a child.
        spec.branches[0] = root;
        builder.set_node(root, spec);
        builder.set_root(root);
        opening("root that is its own child", builder.build(), Kind::Corruption,
                "directory node at offset " + offset_text(root));
    }
    {
        ArchiveBuilder builder;
        const std::uint32_t a = builder.reserve_node();
        const std::uint32_t b = builder.reserve_node();
        const std::uint32_t c = builder.reserve_node();
        NodeSpec spec;
        // `spec` is reused, and only `branches[0]` changes, so the nodes form the cycle a → b → c
        // → a. The error names a, the first node met again.
        spec.branches[0] = b;
        builder.set_node(a, spec);
        spec.branches[0] = c;
        builder.set_node(b, spec);
        spec.branches[0] = a;
        builder.set_node(c, spec);
        builder.set_root(a);
        opening("cycle through three nodes", builder.build(), Kind::Corruption,
                "directory node at offset " + offset_text(a));
    }
    {
        ArchiveBuilder builder;
        NodeSpec child;
        child.entries.push_back({0, 0x01000001U, 0, 0, 0, 0});
        const std::uint32_t shared = builder.add_node(child);
        NodeSpec root;
        root.entries.push_back({0, 0x01000002U, 0, 0, 0, 0});
        // No cycle here: two slots of one node point to the same child. That child is still
        // reported as a node seen twice.
        root.branches[0] = shared;
        root.branches[1] = shared;
        builder.set_root(builder.add_node(root));
        opening("node shared by two slots", builder.build(), Kind::Corruption,
                "directory node at offset " + offset_text(shared));
    }

    // Block sizes with no room for data in a chain of blocks.
    for (const std::uint32_t block_size : {0U, 3U, 4U}) {
        ArchiveBuilder builder = sample_archive();
        // Only the header field changes after the archive is built, so the chains stay laid out
        // for the real block size.
        builder.header().block_size = block_size;
        opening("block size " + std::to_string(block_size), builder.build(), Kind::Corruption,
                "block size " + std::to_string(block_size));
    }
    return out;
}

}  // namespace quarnel_dat::testkit
