// The directory walk: which slots are followed, which entry an id keeps when
// it is met more than once, multi-level trees built by the testkit, and trees
// that are legal but degenerate.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <quarnel_dat/database.hpp>
#include <quarnel_dat/testkit/archive_builder.hpp>
#include <quarnel_dat/testkit/broken_archives.hpp>
#include <quarnel_dat/testkit/temp_dir.hpp>

namespace {

using Bytes = std::vector<std::uint8_t>;
using quarnel_dat::DatDatabase;
using quarnel_dat::DatError;
using quarnel_dat::DatFileEntry;
using quarnel_dat::testkit::ArchiveBuilder;
using quarnel_dat::testkit::BlockOrder;
using quarnel_dat::testkit::DirectoryOptions;
using quarnel_dat::testkit::NodeSpec;
using quarnel_dat::testkit::TempDir;

DatFileEntry entry(std::uint32_t id, std::uint32_t version = 0) {
    return DatFileEntry{0, id, 0, 0, 0, version};
}

std::set<std::uint32_t> ids_of(const DatDatabase& db) {
    std::set<std::uint32_t> ids;
    for (const DatFileEntry& e : db.files)
        ids.insert(e.id);
    return ids;
}

// The entry of `id`; a default entry (id 0) when the table has none.
DatFileEntry entry_of(const DatDatabase& db, std::uint32_t id) {
    const DatFileEntry* found = db.files.find(id);
    return found != nullptr ? *found : DatFileEntry{};
}

class DirectoryTest : public ::testing::Test {
  protected:
    quarnel_dat::Result<DatDatabase> open(ArchiveBuilder& builder) {
        return DatDatabase::open(builder.write(dir_ / "dir.dat"));
    }
    TempDir dir_;
};

TEST_F(DirectoryTest, EmptyRootNode) {
    ArchiveBuilder builder;
    builder.set_root(builder.add_node(NodeSpec{}));
    auto db = open(builder);
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_TRUE(db->files.empty());
}

TEST_F(DirectoryTest, LeafWithSixtyOneEntries) {
    ArchiveBuilder builder;
    NodeSpec root;
    for (std::uint32_t i = 0; i < 61; ++i)
        root.entries.push_back(entry(0x06000000 + i));
    // Slots past slot 0 of a leaf mean nothing, even when they point nowhere.
    root.branches[1] = 0xFFFFFFF0U;
    builder.set_root(builder.add_node(root));
    auto db = open(builder);
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_EQ(db->files.size(), 61U);
    EXPECT_EQ(entry_of(*db, 0x0600003C), entry(0x0600003C));
}

TEST_F(DirectoryTest, SixtyTwoEntriesFailOnTheLastBitFlags) {
    ArchiveBuilder builder(256);
    NodeSpec root;
    for (std::uint32_t i = 0; i < 61; ++i)
        root.entries.push_back(entry(i + 1));
    root.entry_count = 62;
    builder.set_root(builder.add_node(root));
    auto db = open(builder);
    ASSERT_FALSE(db);
    ASSERT_EQ(db.error().kind(), DatError::Kind::BinRead);
    EXPECT_EQ(db.error().message(),
              "Binary read error: failed to fill whole buffer\n"
              "    While parsing field 'bit_flags' in DatFileEntry");
}

// Slot rules: slot 0 decides leaf or not; then only the first entry_count + 1
// slots are followed, zero slots skipped. Slots that must not be followed
// point past the end of the file, so following one would fail the open.
TEST_F(DirectoryTest, SlotRules) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> root_ids;
        std::vector<int> children;  // slot -> child index, -1 empty, -2 past the end
        std::set<std::uint32_t> expected;
    };
    const std::vector<Case> cases = {
        {"no entries: only slot 0", {}, {0, -2, -2}, {0x100}},
        {"two entries: slots 0 to 2, not 3", {1, 2}, {0, 1, 2, -2}, {1, 2, 0x100, 0x101, 0x102}},
        {"slot 0 empty: a leaf", {1, 2}, {-1, -2, -2}, {1, 2}},
        {"zero slot between children", {1, 2, 3}, {0, -1, 2, 3}, {1, 2, 3, 0x100, 0x102, 0x103}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArchiveBuilder builder;
        NodeSpec root;
        for (const std::uint32_t id : c.root_ids)
            root.entries.push_back(entry(id));
        for (std::size_t slot = 0; slot < c.children.size(); ++slot) {
            const int child = c.children[slot];
            if (child == -2)
                root.branches[slot] = 0x7FFFFF00U;
            if (child >= 0) {
                NodeSpec leaf;
                leaf.entries.push_back(entry(0x100 + static_cast<std::uint32_t>(child)));
                root.branches[slot] = builder.add_node(leaf, {BlockOrder::Reversed, 0, 0, 1});
            }
        }
        builder.set_root(builder.add_node(root));
        auto db = open(builder);
        ASSERT_TRUE(db) << db.error().message();
        EXPECT_EQ(ids_of(*db), c.expected);
    }
}

// Later entries win: in one node the later one, across nodes the one met
// later in pre-order (the node before its children, lower slots first). The
// ids met more than once are listed.
TEST_F(DirectoryTest, LaterEntryWins) {
    ArchiveBuilder builder;
    NodeSpec grandchild;
    grandchild.entries = {entry(7, 4)};
    const std::uint32_t deep = builder.add_node(grandchild);
    NodeSpec first;
    first.entries = {entry(7, 2), entry(8, 2)};
    first.branches[0] = deep;
    const std::uint32_t slot0 = builder.add_node(first);
    NodeSpec second;
    second.entries = {entry(8, 5)};
    const std::uint32_t slot1 = builder.add_node(second);
    NodeSpec root;
    root.entries = {entry(6, 1), entry(7, 1), entry(6, 3)};
    root.branches[0] = slot0;
    root.branches[1] = slot1;
    builder.set_root(builder.add_node(root));
    auto db = open(builder);
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_EQ(db->files.size(), 3U);
    EXPECT_EQ(entry_of(*db, 6).version, 3U);  // same node: the later entry
    EXPECT_EQ(entry_of(*db, 7).version, 4U);  // the grandchild, visited last
    EXPECT_EQ(entry_of(*db, 8).version, 5U);  // slot 1 after slot 0's subtree
    EXPECT_EQ(std::vector<std::uint32_t>(db->files.duplicate_ids().begin(),
                                         db->files.duplicate_ids().end()),
              (std::vector<std::uint32_t>{6, 7, 8}));
}

// Directories built over many files, at both block sizes and several node
// fill levels: every id is found and every file reads back.
TEST_F(DirectoryTest, MultiLevelTrees) {
    for (const std::uint32_t block_size : {1024U, 256U}) {
        for (const std::size_t per_node : {std::size_t{2}, std::size_t{7}, std::size_t{61}}) {
            SCOPED_TRACE(std::to_string(block_size) + "/" + std::to_string(per_node));
            ArchiveBuilder builder(block_size);
            std::vector<std::uint32_t> ids;
            for (std::uint32_t i = 0; i < 700; ++i) {
                const std::uint32_t id = 0x27000000U + i * 13;
                ids.push_back(id);
                builder.add_file(id, Bytes(i % 50, static_cast<std::uint8_t>(i)),
                                 {.compress = i % 4 == 0});
            }
            DirectoryOptions options;
            options.max_entries_per_node = per_node;
            options.node_chain.order = BlockOrder::Shuffled;
            builder.build_directory(options);
            auto db = open(builder);
            ASSERT_TRUE(db) << db.error().message();
            EXPECT_EQ(db->files.size(), ids.size());
            for (std::uint32_t i = 0; i < 700; ++i) {
                auto bytes = db->get_file(ids[i]);
                ASSERT_TRUE(bytes) << bytes.error().message();
                ASSERT_EQ(*bytes, Bytes(i % 50, static_cast<std::uint8_t>(i)));
            }
        }
    }
}

// Nodes that overlap one another at a 12-byte stride: each node's slot 0
// names the next, its entry_count and the other slots it uses fall on zero
// words. Hundreds of thousands of levels in a few megabytes; the walk must
// neither recurse nor refuse.
TEST_F(DirectoryTest, DegenerateTreeHundredsOfThousandsOfLevelsDeep) {
    constexpr std::uint32_t kLevels = 300'000;
    constexpr std::uint32_t kStride = 12;
    ArchiveBuilder builder;
    const std::size_t region = static_cast<std::size_t>(kLevels) * kStride + 1720;
    const std::uint32_t base = builder.add_raw(Bytes(region, 0));
    const auto u32 = [](std::uint32_t v) {
        return std::array<std::uint8_t, 4>{
            static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    };
    for (std::uint32_t level = 0; level + 1 < kLevels; ++level) {
        const std::uint32_t node = base + level * kStride;
        builder.patch(node + 4, u32(node + kStride));
    }
    // The deepest node is a leaf with one entry, past every other node's fields.
    const std::uint32_t last = base + (kLevels - 1) * kStride;
    builder.patch(last + 248 + 4, u32(1));
    builder.patch(last + 252 + 4 + 4, u32(0x0E00002A));
    builder.set_root(base);
    auto db = open(builder);
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_EQ(ids_of(*db), (std::set<std::uint32_t>{0x0E00002A}));
}

}  // namespace
