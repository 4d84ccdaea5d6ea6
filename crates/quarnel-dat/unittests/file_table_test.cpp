// The directory as a table: iteration in id order, lookup, id ranges and the
// ids listed more than once; and its contents against the plain model of the
// walk (a map filled in pre-order, later entries replacing earlier ones) on
// random directories: search trees as the testkit builds them, hand-laid
// trees in and out of order with repeated ids, nodes that share blocks,
// drawn graphs, and every broken archive of the testkit.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include <quarnel_dat/database.hpp>
#include <quarnel_dat/file_table.hpp>
#include <quarnel_dat/testkit/archive_builder.hpp>
#include <quarnel_dat/testkit/archive_recipe.hpp>
#include <quarnel_dat/testkit/broken_archives.hpp>
#include <quarnel_dat/testkit/plain_archive.hpp>
#include <quarnel_dat/testkit/temp_dir.hpp>

namespace {

using Bytes = std::vector<std::uint8_t>;
using quarnel_dat::DatDatabase;
using quarnel_dat::DatFileEntry;
using quarnel_dat::FileTable;
using quarnel_dat::testkit::ArchiveBuilder;
using quarnel_dat::testkit::BlockOrder;
using quarnel_dat::testkit::DirectoryOptions;
using quarnel_dat::testkit::NodeSpec;
using quarnel_dat::testkit::TempDir;
namespace testkit = quarnel_dat::testkit;

// Readers may copy the table; nobody but the database assigns or moves one.
static_assert(std::is_copy_constructible_v<FileTable>);
static_assert(!std::is_copy_assignable_v<FileTable>);
static_assert(!std::is_move_assignable_v<FileTable>);
static_assert(std::is_nothrow_move_constructible_v<DatDatabase>);
static_assert(std::is_nothrow_move_assignable_v<DatDatabase>);

std::vector<std::uint32_t> ids_of(std::span<const DatFileEntry> entries) {
    std::vector<std::uint32_t> ids;
    for (const DatFileEntry& entry : entries)
        ids.push_back(entry.id);
    return ids;
}

DatDatabase open_ok(const std::filesystem::path& path) {
    auto db = DatDatabase::open(path);
    if (!db)
        throw std::runtime_error(db.error().message());
    return std::move(db).value();
}

TEST(FileTableTest, IterationLookupAndRanges) {
    TempDir dir;
    ArchiveBuilder builder;
    std::vector<std::uint32_t> ids;
    for (std::uint32_t i = 0; i < 300; ++i) {
        // Ids of three record kinds, added out of order.
        const std::uint32_t kind = std::array<std::uint32_t, 3>{0x06, 0x27, 0x0E}[i % 3];
        const std::uint32_t id = (kind << 24) | (1000 - i * 3);
        ids.push_back(id);
        builder.add_file(id, Bytes(i % 7, static_cast<std::uint8_t>(i)));
    }
    builder.build_directory({.max_entries_per_node = 5});
    const DatDatabase db = open_ok(builder.write(dir / "table.dat"));
    const FileTable& files = db.files;
    std::sort(ids.begin(), ids.end());

    ASSERT_EQ(files.size(), ids.size());
    EXPECT_FALSE(files.empty());
    EXPECT_EQ(ids_of({files.begin(), files.end()}), ids);  // ascending
    EXPECT_TRUE(files.duplicate_ids().empty());
    for (const std::uint32_t id : ids) {
        const DatFileEntry* entry = files.find(id);
        ASSERT_NE(entry, nullptr) << id;
        EXPECT_EQ(*entry, builder.entries().at(id));
        EXPECT_TRUE(files.contains(id));
    }
    for (const std::uint32_t absent : {0U, 0x06000000U, 0x27000001U, 0x27FFFFFFU, 0xFFFFFFFFU}) {
        EXPECT_EQ(files.find(absent), nullptr) << absent;
        EXPECT_FALSE(files.contains(absent)) << absent;
    }

    // Both bounds are included.
    const auto in = [&](std::uint32_t first, std::uint32_t last) {
        std::vector<std::uint32_t> out;
        for (const std::uint32_t id : ids) {
            if (first <= id && id <= last)
                out.push_back(id);
        }
        return out;
    };
    struct Range {
        const char* name;
        std::uint32_t first;
        std::uint32_t last;
    };
    const Range ranges[] = {
        {"one record kind", 0x27000000, 0x27FFFFFF},        {"the whole id space", 0, 0xFFFFFFFF},
        {"from and to listed ids", ids[10], ids[20]},       {"a single listed id", ids[7], ids[7]},
        {"between two listed ids", ids[7] + 1, ids[8] - 1}, {"below every id", 0, ids.front() - 1},
        {"above every id", ids.back() + 1, 0xFFFFFFFF},     {"reversed", ids[20], ids[10]},
    };
    for (const Range& r : ranges) {
        SCOPED_TRACE(r.name);
        const std::span<const DatFileEntry> view = files.range(r.first, r.last);
        EXPECT_EQ(ids_of(view), in(r.first, r.last));
        if (!view.empty()) {  // a view into the table itself
            EXPECT_EQ(view.data(), files.find(view.front().id));
        }
    }
    EXPECT_EQ(files.range(0x27000000, 0x27FFFFFF).size(), 100U);

    const FileTable copy = files;
    EXPECT_TRUE(std::ranges::equal(copy, files));
}

TEST(FileTableTest, EmptyDirectory) {
    TempDir dir;
    ArchiveBuilder builder;
    const DatDatabase db = open_ok(builder.write(dir / "empty.dat"));
    EXPECT_TRUE(db.files.empty());
    EXPECT_EQ(db.files.size(), 0U);
    EXPECT_EQ(db.files.begin(), db.files.end());
    EXPECT_EQ(db.files.find(0), nullptr);
    EXPECT_TRUE(db.files.range(0, 0xFFFFFFFF).empty());
    EXPECT_TRUE(db.files.duplicate_ids().empty());
    EXPECT_TRUE(FileTable().empty());
}

// Walking the directory again lists every id again, replacing each entry by
// itself; a walk that fails leaves the table as it was.
TEST(FileTableTest, ReadDirectoryAgain) {
    TempDir dir;
    auto builder = testkit::sample_archive();
    const auto path = builder.write(dir / "again.dat");
    DatDatabase db = open_ok(path);
    const FileTable before = db.files;
    ASSERT_TRUE(db.read_directory());
    EXPECT_TRUE(std::ranges::equal(db.files, before));
    EXPECT_TRUE(db.files.duplicate_ids().empty());

    std::filesystem::resize_file(path, 1000);
    ASSERT_FALSE(db.read_directory());
    EXPECT_TRUE(std::ranges::equal(db.files, before));
}

// ---- Against the plain model -----------------------------------------------------------------

class PlainModelTest : public ::testing::Test {
  protected:
    // Opens `image` and compares the outcome with the plain walk's.
    void expect_as_plain_walk(const Bytes& image, const std::string& what) {
        const auto path = dir_.write("model.dat", image);
        EXPECT_EQ(testkit::differences_from_plain_walk(DatDatabase::open(path), image), "") << what;
    }
    TempDir dir_;
};

// Directories as the testkit builds them (search trees by id, nodes among
// the payloads), over random ids.
TEST_F(PlainModelTest, SearchTrees) {
    std::mt19937 random(11);
    for (int round = 0; round < 40; ++round) {
        ArchiveBuilder builder(round % 2 == 0 ? 1024 : 256);
        const std::size_t files = 1 + random() % 400;
        for (std::size_t i = 0; i < files; ++i)
            builder.add_file(static_cast<std::uint32_t>(random()), Bytes(random() % 40, 1));
        DirectoryOptions options;
        options.max_entries_per_node = 1 + random() % 61;
        options.node_chain.order = static_cast<BlockOrder>(random() % 4);
        builder.build_directory(options);
        expect_as_plain_walk(builder.build(), "search tree, round " + std::to_string(round));
    }
}

// Hand-laid trees up to four levels deep with entries of few distinct ids:
// some in search order (now and then broken at one node), some not, with
// empty slots, leaves whose later slots are set, and nodes that share the
// tails of their chains with other nodes.
class RandomTree {
  public:
    RandomTree(std::mt19937& random, bool ordered) : random_(random), ordered_(ordered) {}

    Bytes build() {
        ArchiveBuilder builder(256);  // seven blocks a node, to share tails at several places
        builder.set_root(node(builder, 0, 0, 2000));
        // Shared tails: a node's chain continues in another node's blocks.
        const std::size_t shares = random_() % 4 == 0 ? 1 + random_() % 3 : 0;
        for (std::size_t i = 0; i < shares && nodes_.size() > 1; ++i) {
            const std::uint32_t from = nodes_[random_() % nodes_.size()];
            const std::uint32_t to = nodes_[random_() % nodes_.size()];
            const std::size_t block = 1 + random_() % 6;
            builder.link(builder.blocks_of(from)[block - 1], builder.blocks_of(to)[block]);
        }
        return builder.build();
    }

  private:
    std::uint32_t id_between(std::uint32_t low, std::uint32_t high) {
        return low + static_cast<std::uint32_t>(random_() % (high - low + 1));
    }

    // A node whose subtree's ids lie in [low, high] when ordered.
    std::uint32_t node(ArchiveBuilder& builder, int depth, std::uint32_t low, std::uint32_t high) {
        NodeSpec spec;
        const std::size_t count = random_() % 5 == 0 ? 0 : random_() % (depth == 0 ? 61 : 12);
        std::vector<std::uint32_t> ids;
        if (ordered_ && high - low >= 2 * count + 2) {
            while (ids.size() < count) {
                ids.push_back(id_between(low + 1, high - 1));
                std::sort(ids.begin(), ids.end());
                ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
            }
            if (random_() % 25 == 0 && !ids.empty())  // one node out of order
                ids[random_() % ids.size()] = id_between(0, 3000);
        } else {
            for (std::size_t i = 0; i < count; ++i)
                ids.push_back(static_cast<std::uint32_t>(random_() % 30));
        }
        for (const std::uint32_t id : ids)
            spec.entries.push_back({0, id, 0, 0, static_cast<std::uint32_t>(random_()), 0});

        if (depth < 3 && random_() % 3 != 0) {
            for (std::size_t slot = 0; slot <= ids.size(); ++slot) {
                if (random_() % 4 == 0)
                    continue;  // an empty slot
                const std::uint32_t below = slot == 0 ? low : ids[slot - 1];
                const std::uint32_t above = slot < ids.size() ? ids[slot] : high;
                spec.branches[slot] =
                    node(builder, depth + 1, std::min(below, above), std::max(below, above));
            }
        } else if (random_() % 4 == 0) {
            spec.branches[1] = 0xFFFFFF00U;  // a leaf's other slots are never followed
        }
        const auto order = static_cast<BlockOrder>(random_() % 3);
        const std::uint32_t at = builder.add_node(spec, {order, 0, 0, random_()});
        nodes_.push_back(at);
        return at;
    }

    std::mt19937& random_;
    bool ordered_;
    std::vector<std::uint32_t> nodes_;
};

TEST_F(PlainModelTest, HandLaidTrees) {
    std::mt19937 random(23);
    for (int round = 0; round < 300; ++round) {
        const bool ordered = round % 3 != 0;
        RandomTree tree(random, ordered);
        expect_as_plain_walk(tree.build(), std::string(ordered ? "ordered" : "unordered") +
                                               " tree, round " + std::to_string(round));
    }
}

// Directories drawn as graphs: shared children, cycles, long chains of
// nodes, heavy repeats of the same ids.
TEST_F(PlainModelTest, DrawnGraphs) {
    std::mt19937 random(31);
    for (int round = 0; round < 300; ++round) {
        Bytes description(3 + random() % 400);
        for (auto& byte : description)
            byte = static_cast<std::uint8_t>(random());
        expect_as_plain_walk(testkit::build_directory_graph(description),
                             "graph, round " + std::to_string(round));
    }
}

TEST_F(PlainModelTest, SampleAndBrokenArchives) {
    expect_as_plain_walk(testkit::sample_archive(1024).build(), "sample, 1024-byte blocks");
    expect_as_plain_walk(testkit::sample_archive(256).build(), "sample, 256-byte blocks");
    for (const auto& broken : testkit::broken_archives())
        expect_as_plain_walk(broken.bytes, broken.name);
}

}  // namespace
