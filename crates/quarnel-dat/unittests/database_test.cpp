// Payload reading through block chains, lookup by id, and opening: the chain
// reader (which coalesces reads of adjacent blocks) against the testkit's
// plain two-reads-per-block model on every layout, whole and cut short.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <quarnel_dat/database.hpp>
#include <quarnel_dat/testkit/archive_builder.hpp>
#include <quarnel_dat/testkit/broken_archives.hpp>
#include <quarnel_dat/testkit/compressor.hpp>
#include <quarnel_dat/testkit/plain_archive.hpp>
#include <quarnel_dat/testkit/temp_dir.hpp>

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace testkit = quarnel_dat::testkit;
using quarnel_dat::DatDatabase;
using quarnel_dat::DatError;
using quarnel_dat::DatFileEntry;
using quarnel_dat::Result;
using quarnel_dat::testkit::ArchiveBuilder;
using quarnel_dat::testkit::BlockOrder;
using quarnel_dat::testkit::ChainOptions;
using quarnel_dat::testkit::FileOptions;
using quarnel_dat::testkit::NodeSpec;
using quarnel_dat::testkit::PlainArchive;
using quarnel_dat::testkit::PlainError;
using quarnel_dat::testkit::PlainOutcome;
using quarnel_dat::testkit::TempDir;

Bytes pattern(std::size_t length, std::uint32_t seed) {
    Bytes out(length);
    std::mt19937 random(seed);
    for (auto& b : out)
        b = static_cast<std::uint8_t>(random());
    return out;
}

DatDatabase open_ok(const std::filesystem::path& path) {
    auto db = DatDatabase::open(path);
    if (!db)
        throw std::runtime_error(db.error().message());
    return std::move(db).value();
}

// The library's read against the plain chain model: the same bytes, or the
// same kind of failure with the model's text in its message.
void expect_same_read(const Result<Bytes>& read, const PlainOutcome<Bytes>& plain) {
    if (const auto* error = std::get_if<PlainError>(&plain)) {
        ASSERT_FALSE(read) << "the model fails with \"" << error->message_part << "\"";
        EXPECT_TRUE(error->matches(read.error())) << read.error().message();
        return;
    }
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_TRUE(*read == std::get<Bytes>(plain));
}

struct Layout {
    const char* name;
    ChainOptions options;
};

std::vector<Layout> layouts() {
    std::vector<Layout> out;
    out.push_back({"sequential", {}});
    out.push_back({"reversed", {BlockOrder::Reversed, 0, 0, 1}});
    out.push_back({"shuffled", {BlockOrder::Shuffled, 0, 0, 7}});
    out.push_back({"gapped", {BlockOrder::Gapped, 0, 0, 1}});
    out.push_back({"over-long first block", {BlockOrder::Sequential, 1, 0, 1}});
    out.push_back({"over-long third block", {BlockOrder::Shuffled, 3, 0, 3}});
    out.push_back({"dangling last link", {BlockOrder::Reversed, 0, 0xFFFFFF00U, 1}});
    return out;
}

TEST(ReadFileDataTest, EveryLayoutAtBothBlockSizes) {
    TempDir dir;
    for (const std::uint32_t block_size : {1024U, 256U}) {
        const std::size_t data = block_size - 4;
        const std::size_t sizes[] = {1, data - 1, data, data + 1, 1716, 3 * data + 5, 20'000};
        ArchiveBuilder builder(block_size);
        struct Placed {
            std::string name;
            std::uint32_t offset;
            Bytes payload;
        };
        std::vector<Placed> placed;
        std::uint32_t seed = 1;
        for (const Layout& layout : layouts()) {
            for (const std::size_t size : sizes) {
                Bytes payload = pattern(size, seed++);
                const std::uint32_t offset = builder.add_chain(payload, layout.options);
                placed.push_back({std::string(layout.name) + "/" + std::to_string(size), offset,
                                  std::move(payload)});
            }
        }
        const DatDatabase db = open_ok(builder.write(dir / "chains.dat"));
        for (const Placed& p : placed) {
            SCOPED_TRACE(std::to_string(block_size) + " " + p.name);
            auto read = db.read_file_data(p.offset, static_cast<std::uint32_t>(p.payload.size()));
            ASSERT_TRUE(read) << read.error().message();
            EXPECT_EQ(*read, p.payload);
        }
    }
}

// A 1716-byte node's chain: 1020 + 696 bytes at 1024, 6 x 252 + 204 at 256.
TEST(ReadFileDataTest, NodeSizedChainSplitsAcrossBlocks) {
    TempDir dir;
    for (const std::uint32_t block_size : {1024U, 256U}) {
        ArchiveBuilder builder(block_size);
        const Bytes payload = pattern(1716, block_size);
        const std::uint32_t offset = builder.add_chain(payload, {BlockOrder::Reversed, 0, 0, 1});
        const auto& blocks = builder.blocks_of(offset);
        ASSERT_EQ(blocks.size(), block_size == 1024 ? 2U : 7U);
        const Bytes image = builder.build();
        // The last block's data part holds the tail of the payload.
        const std::size_t last = block_size == 1024 ? 696 : 204;
        EXPECT_TRUE(std::equal(payload.end() - static_cast<std::ptrdiff_t>(last), payload.end(),
                               image.begin() + blocks.back() + 4));
        const DatDatabase db = open_ok(dir.write("node.dat", image));
        EXPECT_EQ(*db.read_file_data(offset, 1716), payload);
    }
}

TEST(ReadFileDataTest, EdgeCases) {
    TempDir dir;
    ArchiveBuilder builder;
    const std::uint32_t short_one =
        builder.add_chain(pattern(100, 1), {BlockOrder::Sequential, 0, 0x7FFFFFF0U, 1});
    const std::uint32_t leaving = builder.add_chain(pattern(3000, 2));
    const auto size = static_cast<std::uint32_t>(builder.build().size());
    builder.link(builder.blocks_of(leaving)[1], size + 4096);
    const DatDatabase db = open_ok(builder.write(dir / "edge.dat"));

    // Size 0 reads nothing, even far past the end of the file.
    auto empty = db.read_file_data(0xFFFFFFF0U, 0);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    // A payload that fits in one block never follows that block's link.
    EXPECT_EQ(*db.read_file_data(short_one, 100), pattern(100, 1));
    // A chain that runs past the end of the file.
    auto cut = db.read_file_data(leaving, 3000);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message(), "IO error: failed to fill whole buffer");
    // The first 2040 bytes of the same chain are still readable.
    const Bytes whole = pattern(3000, 2);
    EXPECT_EQ(*db.read_file_data(leaving, 2040), Bytes(whole.begin(), whole.begin() + 2040));
    // A size beyond the whole file fails before anything is allocated for it.
    auto huge = db.read_file_data(1024, 0xFFFFFFFFU);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().message(), "IO error: failed to fill whole buffer");
}

// A chain may legally revisit its own block; every step still gathers bytes,
// so the read ends.
TEST(ReadFileDataTest, BlockLinkedToItselfIsCorruption) {
    TempDir dir;
    ArchiveBuilder builder;
    const std::uint32_t offset = builder.add_chain(pattern(1020, 3));
    builder.link(offset, offset);
    builder.add_raw(Bytes(4096, 0));
    const DatDatabase db = open_ok(builder.write(dir / "loop.dat"));
    auto read = db.read_file_data(offset, 2500);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(),
              "Corruption detected: block chain at offset " + testkit::offset_text(offset) +
                  " returns to its block at offset " + testkit::offset_text(offset));
    // What fits in the one block reads: the link is never followed.
    EXPECT_EQ(db.read_file_data(offset, 1020).value(), pattern(1020, 3));
}

// Chains that come back to a block they passed: the read fails, naming the
// chain and the first block it came back to, whichever way the blocks lie
// and however far into the chain the return comes; a link back that is
// never followed (the payload ends first) does no harm. Each case links the
// blocks of a 5-block chain anew: `links[i]` is the block block i leads to
// (an index, or -1 for 0), and the payload takes `blocks` blocks.
TEST(ReadFileDataTest, ChainsThatComeBackToABlock) {
    struct Case {
        const char* name;
        BlockOrder order;
        std::array<int, 5> links;
        std::size_t blocks;
        int returns_to;  // the block named in the error, -1 when the read succeeds
    };
    const Case cases[] = {
        {"third block back to the first", BlockOrder::Sequential, {1, 2, 0, 3, 4}, 5, 0},
        {"block to itself", BlockOrder::Sequential, {0, 2, 3, 4, -1}, 2, 0},
        {"return at the very last block", BlockOrder::Shuffled, {1, 2, 3, 4, 2}, 5, -1},
        {"return at the last block read", BlockOrder::Shuffled, {1, 2, 3, 4, 2}, 6, 2},
        {"long way in, short loop", BlockOrder::Reversed, {1, 2, 3, 4, 3}, 5, -1},
        {"long way in, short loop, one block more", BlockOrder::Reversed, {1, 2, 3, 4, 3}, 7, 3},
        {"backwards without a return", BlockOrder::Reversed, {1, 2, 3, 4, -1}, 5, -1},
        {"dangling link back to the first", BlockOrder::Sequential, {1, 2, 3, 4, 0}, 5, -1},
        {"two blocks in turn", BlockOrder::Gapped, {1, 0, 3, 4, -1}, 40, 0},
    };
    TempDir dir;
    for (const std::uint32_t block_size : {1024U, 256U, 8U}) {
        const std::size_t data = block_size - 4;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", block size " + std::to_string(block_size));
            ArchiveBuilder builder(block_size);
            ChainOptions options;
            options.order = c.order;
            options.seed = 11;
            const std::uint32_t offset = builder.add_chain(pattern(5 * data, 4), options);
            const std::vector<std::uint32_t> blocks = builder.blocks_of(offset);
            ASSERT_EQ(blocks.size(), 5U);
            for (std::size_t i = 0; i < 5; ++i)
                builder.link(blocks[i],
                             c.links[i] < 0 ? 0 : blocks[static_cast<std::size_t>(c.links[i])]);
            builder.add_raw(Bytes(65536, 0));  // room for every size asked for
            const Bytes image = builder.build();
            const auto size = static_cast<std::uint32_t>(c.blocks * data);
            const DatDatabase db = open_ok(dir.write("loop.dat", image));
            const auto read = db.read_file_data(offset, size);
            expect_same_read(read, PlainArchive(image).read_chain(block_size, offset, size));
            if (c.returns_to < 0) {
                EXPECT_TRUE(read) << read.error().message();
            } else {
                ASSERT_FALSE(read);
                EXPECT_EQ(read.error().message(),
                          "Corruption detected: block chain at offset " +
                              testkit::offset_text(offset) + " returns to its block at offset " +
                              testkit::offset_text(blocks[static_cast<std::size_t>(c.returns_to)]));
            }
        }
    }
}

// The coalescing reader against the plain algorithm, over every layout, at
// both block sizes, with the file cut at many places: the same bytes or the
// same error every time.
TEST(ReadFileDataTest, MatchesThePlainChainReadOnCutFiles) {
    TempDir dir;
    for (const std::uint32_t block_size : {1024U, 256U}) {
        ArchiveBuilder builder(block_size);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> chains;  // offset, size
        std::uint32_t seed = 100;
        for (const Layout& layout : layouts()) {
            for (const std::size_t size : {std::size_t{1716}, std::size_t{block_size * 5 + 7}}) {
                chains.emplace_back(builder.add_chain(pattern(size, seed++), layout.options),
                                    static_cast<std::uint32_t>(size));
            }
        }
        const Bytes image = builder.build();
        const auto path = dir.write("cut.dat", image);
        const std::size_t step = block_size == 1024 ? 97 : 61;
        // From the whole file down to the bare header, one cut after another.
        for (std::size_t cut = image.size(); cut >= 400; cut -= std::min(cut, step)) {
            ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(cut)), 0);
            const DatDatabase db = open_ok(path);
            const PlainArchive plain(std::span<const std::uint8_t>(image).first(cut));
            for (const auto& [offset, size] : chains) {
                SCOPED_TRACE("block size " + std::to_string(block_size) + " cut " +
                             std::to_string(cut) + " chain " + std::to_string(offset));
                expect_same_read(db.read_file_data(offset, size),
                                 plain.read_chain(block_size, offset, size));
                if (HasFatalFailure() || HasNonfatalFailure())
                    return;
            }
        }
    }
}

// The same cuts made while one database stays open, reading through a
// mapping of the file as it was and without one: bytes past the new end,
// whether in the same page or pages away, fail as a read there fails, and
// never raise a signal.
TEST(ReadFileDataTest, AFileThatShrinksWhileOpenReadsAsCut) {
    TempDir dir;
    ArchiveBuilder builder(1024);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> chains;  // offset, size
    std::uint32_t seed = 300;
    for (const Layout& layout : layouts()) {
        for (const std::size_t size : {std::size_t{700}, std::size_t{1716}, std::size_t{9000}}) {
            chains.emplace_back(builder.add_chain(pattern(size, seed++), layout.options),
                                static_cast<std::uint32_t>(size));
        }
    }
    const Bytes image = builder.build();
    const auto path = dir.write("shrinking.dat", image);
    quarnel_dat::OpenOptions unmapped;
    unmapped.memory_map = false;
    const DatDatabase mapped = open_ok(path);
    const DatDatabase plain_reads = std::move(DatDatabase::open(path, unmapped)).value();
    // Cuts inside the last page, at page boundaries and far below.
    std::vector<std::size_t> cuts = {image.size() - 1, image.size() - 4096, image.size() - 4097};
    for (std::size_t cut = image.size() - 5000; cut > 400; cut -= std::min<std::size_t>(cut, 3001))
        cuts.push_back(cut);
    cuts.push_back(8192);
    cuts.push_back(0);
    // Only ever shorter: growing it back would fill it with zeros.
    std::sort(cuts.rbegin(), cuts.rend());
    for (const std::size_t cut : cuts) {
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(cut)), 0);
        const PlainArchive plain(std::span<const std::uint8_t>(image).first(cut));
        for (const auto& [offset, size] : chains) {
            SCOPED_TRACE("cut " + std::to_string(cut) + " chain " + std::to_string(offset));
            const auto expected = plain.read_chain(1024, offset, size);
            expect_same_read(mapped.read_file_data(offset, size), expected);
            expect_same_read(plain_reads.read_file_data(offset, size), expected);
            if (HasFatalFailure() || HasNonfatalFailure())
                return;
        }
    }
}

TEST(ReadFileDataTest, BlockAtTheTopOfTheOffsetRange) {
    TempDir dir;
    ArchiveBuilder builder;
    const auto path = builder.write(dir / "sparse.dat");
    // A sparse file just over 4 GiB, so that a block at 0xFFFFFFFC can be read.
    if (::truncate(path.c_str(), 0x100000100LL) != 0)
        GTEST_SKIP() << "no sparse files here";
    const DatDatabase db = open_ok(path);
    auto read = db.read_file_data(0xFFFFFFFCU, 16);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), DatError::Kind::Corruption);
    EXPECT_EQ(read.error().message(),
              "Corruption detected: block at offset 0xFFFFFFFC has no 32-bit offset for its data "
              "part");
    // The block just below still has its data part within 32 bits.
    auto below = db.read_file_data(0xFFFFFFF0U, 12);
    ASSERT_TRUE(below) << below.error().message();
    EXPECT_EQ(*below, Bytes(12, 0));
}

TEST(GetFileTest, PlainCompressedAndMissing) {
    TempDir dir;
    ArchiveBuilder builder;
    const Bytes text(5000, 'k');
    const Bytes noise = pattern(3000, 9);
    builder.add_file(0x27000001, text, {.bit_flags = 0, .compress = true});
    builder.add_file(0x27000002, noise, {.bit_flags = 2});
    builder.add_file(0x27000003, Bytes{});
    const DatDatabase db = open_ok(builder.write(dir / "files.dat"));

    ASSERT_TRUE(db.files.contains(0x27000001));
    const DatFileEntry& compressed = *db.files.find(0x27000001);
    EXPECT_TRUE(compressed.is_compressed());
    EXPECT_LT(compressed.size, 1000U);
    EXPECT_EQ(*db.get_file(0x27000001), text);
    EXPECT_EQ(*db.read_file_data(compressed.offset, compressed.size),
              quarnel_dat::testkit::compress_lrs(text));

    ASSERT_TRUE(db.files.contains(0x27000002));
    EXPECT_FALSE(db.files.find(0x27000002)->is_compressed());
    EXPECT_EQ(*db.get_file(0x27000002), noise);
    EXPECT_TRUE(db.get_file(0x27000003)->empty());

    auto missing = db.get_file(0x27000004);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "File ID 27000004 not found in provider");
    EXPECT_EQ(missing.error().debug(), "NotFound(654311428)");
}

// The expansion's length is whatever the stream yields, not the stored size
// and not a declared size the stream cannot fill.
TEST(GetFileTest, CompressedResultIsTheExpansionAsIs) {
    TempDir dir;
    ArchiveBuilder builder;
    const Bytes stored = {0xFF, 0xFF, 0xFF, 0xFF, 0x40, 'r', 0x01, 0x0F};
    builder.add_file(0x01000001, stored, {.bit_flags = 1});
    const DatDatabase db = open_ok(builder.write(dir / "short.dat"));
    EXPECT_EQ(*db.get_file(0x01000001), Bytes(18, 'r'));
}

std::size_t open_descriptors() {
    std::size_t count = 0;
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr)
        return 0;
    while (::readdir(fds) != nullptr)
        ++count;
    ::closedir(fds);
    return count;
}

TEST(OpenTest, Failures) {
    TempDir dir;
    const auto missing = dir / "missing.dat";
    auto db = DatDatabase::open(missing);
    ASSERT_FALSE(db);
    ASSERT_EQ(db.error().kind(), DatError::Kind::PathError);
    const auto* path_error = db.error().get_if<DatError::PathError>();
    ASSERT_NE(path_error, nullptr);
    EXPECT_EQ(path_error->path, missing);
    EXPECT_EQ(db.error().message(),
              "Failed to open file at " + missing.string() + ": No such file or directory");

    auto empty = DatDatabase::open(dir.write("empty.dat", Bytes{}));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(),
              "Binary read error: failed to fill whole buffer\n"
              "    While parsing field 'magic' in DatHeader");

    // A directory opens, but reading it fails: the system's error becomes the
    // cause of the first field.
    auto directory = DatDatabase::open(dir.path());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().message(),
              "Binary read error: Is a directory\n    While parsing field 'magic' in DatHeader");
}

TEST(OpenTest, EmptyDirectoryAndKind) {
    TempDir dir;
    ArchiveBuilder builder;
    const DatDatabase db = open_ok(builder.write(dir / "empty.dat"));
    EXPECT_TRUE(db.files.empty());
    EXPECT_EQ(db.header.root_offset, 0U);
    EXPECT_EQ(db.dat_kind(), quarnel_dat::DatKind::Portal);

    ArchiveBuilder cell(256);
    EXPECT_EQ(open_ok(cell.write(dir / "cell.dat")).dat_kind(), quarnel_dat::DatKind::Cell);
}

TEST(OpenTest, FailuresReleaseTheFile) {
    TempDir dir;
    ArchiveBuilder builder;
    NodeSpec root;
    root.entry_count = 62;
    builder.set_root(builder.add_node(root));
    const auto bad = builder.write(dir / "bad.dat");
    const auto cut = dir.write("cut.dat", Bytes(350, 0));
    const std::size_t before = open_descriptors();
    for (int i = 0; i < 50; ++i) {
        EXPECT_FALSE(DatDatabase::open(bad));
        EXPECT_FALSE(DatDatabase::open(cut));
    }
    {
        const DatDatabase ok = open_ok(ArchiveBuilder().write(dir / "ok.dat"));
        EXPECT_EQ(open_descriptors(), before + 1);
    }
    EXPECT_EQ(open_descriptors(), before);
}

TEST(OpenTest, MovedDatabaseKeepsReading) {
    TempDir dir;
    auto builder = quarnel_dat::testkit::sample_archive();
    DatDatabase first = open_ok(builder.write(dir / "sample.dat"));
    DatDatabase second = std::move(first);
    const std::uint32_t id = quarnel_dat::testkit::sample_archive_ids().front();
    EXPECT_TRUE(second.get_file(id));
}

}  // namespace
