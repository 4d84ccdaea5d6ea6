// Memory and work stay bounded by what the input holds. Every allocation of
// this program is counted (live bytes, their peak, the largest single block)
// and every positioned read of the archive too, so a buffer sized from a
// declared size, count, length or output size that the bytes cannot back,
// or a walk that goes round a cycle, fails a test here whatever the machine
// could afford. Runs under the sanitizer build as well: the counting sits on
// top of malloc, which the sanitizer still checks.

#include <dlfcn.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <quarnel_dat/cursor.hpp>
#include <quarnel_dat/database.hpp>
#include <quarnel_dat/decompress.hpp>
#include <quarnel_dat/file_type/dual_did_mapper.hpp>
#include <quarnel_dat/testkit/archive_builder.hpp>
#include <quarnel_dat/testkit/broken_archives.hpp>
#include <quarnel_dat/testkit/compressor.hpp>
#include <quarnel_dat/testkit/plain_archive.hpp>
#include <quarnel_dat/testkit/record_encoder.hpp>
#include <quarnel_dat/testkit/temp_dir.hpp>

#include "support/allocation_counter.hpp"

// ---- Counting positioned reads -------------------------------------------------------------

namespace {

struct ReadTally {
    std::atomic<std::size_t> calls{0};
    std::atomic<std::size_t> bytes{0};
};
ReadTally reads;

using Pread64 = ssize_t (*)(int, void*, size_t, off64_t);
using Preadv64 = ssize_t (*)(int, const iovec*, int, off64_t);

void tally(ssize_t got) {
    reads.calls.fetch_add(1);
    if (got > 0)
        reads.bytes.fetch_add(static_cast<std::size_t>(got));
}

}  // namespace

// Every positioned read of the library passes through here on its way to
// the real one.
extern "C" ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset) {
    static const auto real = reinterpret_cast<Pread64>(dlsym(RTLD_NEXT, "pread64"));
    const ssize_t got = real(fd, buffer, count, offset);
    tally(got);
    return got;
}

extern "C" ssize_t preadv64(int fd, const iovec* vectors, int count, off64_t offset) {
    static const auto real = reinterpret_cast<Preadv64>(dlsym(RTLD_NEXT, "preadv64"));
    const ssize_t got = real(fd, vectors, count, offset);
    tally(got);
    return got;
}

namespace {

using Bytes = std::vector<std::uint8_t>;
using quarnel_dat::Cursor;
using quarnel_dat::DatDatabase;
using quarnel_dat::DatError;
using quarnel_dat::DatFileEntry;
using quarnel_dat::DualDidMapper;
using quarnel_dat::testkit::ArchiveBuilder;
using quarnel_dat::testkit::ChainOptions;
using quarnel_dat::testkit::FileOptions;
using quarnel_dat::testkit::IntForm;
using quarnel_dat::testkit::NodeSpec;
using quarnel_dat::testkit::TempDir;
namespace testkit = quarnel_dat::testkit;

constexpr std::string_view kEof = "failed to fill whole buffer";

// What one stretch of work cost: allocation peak above the live bytes at its
// start, largest single allocation, and the positioned reads it made.
class Watch {
  public:
    Watch() { restart(); }
    void restart() {
        allocations_.restart();
        reads.calls = 0;
        reads.bytes = 0;
    }
    std::size_t peak() const { return allocations_.peak(); }
    std::size_t largest() const { return allocations_.largest(); }
    std::size_t read_calls() const { return reads.calls.load(); }
    std::size_t read_bytes() const { return reads.bytes.load(); }

  private:
    quarnel_test::AllocationWatch allocations_;
};

// The bound claimed for everything here: peak memory of opening an archive
// and reading every file it lists is at most this multiple of the archive's
// length, plus a constant for the fixed costs (buffers of one node, the
// read-ahead window, error texts).
constexpr std::size_t kPeakFactor = 12;
constexpr std::size_t kPeakSlack = 256 * 1024;

std::size_t peak_bound(std::size_t input_size) {
    return kPeakFactor * input_size + kPeakSlack;
}

void put_u32(Bytes& image, std::size_t at, std::uint32_t value) {
    if (image.size() < at + 4)
        image.resize(at + 4);
    testkit::store_u32_le(image.data() + at, value);
}

// A bare image: zeros up to the header, a portal-like header with the given
// block size and root, nothing else yet.
Bytes bare_image(std::uint32_t block_size, std::uint32_t root) {
    Bytes image(1024, 0);
    put_u32(image, 320, 0x5442);
    put_u32(image, 324, block_size);
    put_u32(image, 332, 1);
    put_u32(image, 352, root);
    return image;
}

// Opens `bytes` as an archive and reads every file it lists, all under one
// watch. Returns the open's error message, or "" when it opened.
struct Outcome {
    std::string open_error;
    std::size_t files = 0;
    std::size_t file_errors = 0;
};

Outcome open_and_read_all(const TempDir& dir, const Bytes& bytes) {
    const auto path = dir.write("bounds.dat", bytes);
    Outcome outcome;
    auto db = DatDatabase::open(path);
    if (!db) {
        outcome.open_error = db.error().message();
        return outcome;
    }
    outcome.files = db->files.size();
    for (const DatFileEntry& entry : db->files) {
        if (!db->get_file(entry.id))
            ++outcome.file_errors;
    }
    return outcome;
}

// ---- Payloads: entry sizes and output sizes ------------------------------------------------

// Entries that declare more than the file holds end in the short-read error
// before anything is allocated for them; none costs more than a few bytes.
TEST(MemoryBoundsTest, DeclaredPayloadSizesTheFileCannotHold) {
    struct Case {
        const char* name;
        DatFileEntry entry;
    };
    const Case cases[] = {
        {"4 GiB payload", {0, 0x06000001U, 1024, 0xFFFFFFFFU, 0, 0}},
        {"4 GiB compressed payload", {1, 0x06000002U, 1024, 0xFFFFFFFFU, 0, 0}},
        {"one byte more than the file", {0, 0x06000003U, 1024, 0, 0, 0}},
        {"offset at the top of the 32-bit range", {0, 0x06000004U, 0xFFFFFFFCU, 16, 0, 0}},
        {"offset past the end", {0, 0x06000005U, 0xFFFFF000U, 0x100000U, 0, 0}},
    };
    ArchiveBuilder builder;
    NodeSpec root;
    for (const Case& c : cases)
        root.entries.push_back(c.entry);
    const std::uint32_t node = builder.add_node(root);
    builder.set_root(node);
    // The third entry asks for exactly one byte more than the archive has.
    const auto length = static_cast<std::uint32_t>(builder.build().size());
    const std::uint8_t too_long[4] = {static_cast<std::uint8_t>(length + 1),
                                      static_cast<std::uint8_t>((length + 1) >> 8),
                                      static_cast<std::uint8_t>((length + 1) >> 16),
                                      static_cast<std::uint8_t>((length + 1) >> 24)};
    builder.patch_payload(node, 252 + 2 * DatFileEntry::kSize + 12, too_long);
    const Bytes image = builder.build();
    ASSERT_EQ(image.size(), length);
    TempDir dir;
    const auto path = dir.write("sizes.dat", image);
    auto db = DatDatabase::open(path);
    ASSERT_TRUE(db) << db.error().message();

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Watch watch;
        auto bytes = db->get_file(c.entry.id);
        ASSERT_FALSE(bytes) << "read " << bytes->size() << " bytes";
        EXPECT_EQ(bytes.error().kind(), DatError::Kind::Io) << bytes.error().debug();
        EXPECT_EQ(bytes.error().message(), "IO error: " + std::string(kEof));
        EXPECT_LT(watch.peak(), 4096U);
        EXPECT_LT(watch.read_bytes(), 64U * 1024);
    }
}

// An output size of 4 GiB is only a ceiling: the expansion reserves what the
// token stream can produce (at most 17 bytes per two input bytes), never the
// declared size, and still gives the plain decoder's bytes.
TEST(MemoryBoundsTest, OutputSizeIsBoundedByTheTokenStream) {
    for (const std::size_t stream : {0U, 1U, 2U, 7U, 100U, 4096U}) {
        SCOPED_TRACE(stream);
        Bytes input{0xFF, 0xFF, 0xFF, 0xFF};
        for (std::size_t i = 0; i < stream; ++i)  // back-references of 17 bytes after a literal
            input.push_back(i % 17 == 0 ? 0x7F : (i % 2 == 0 ? 0x01 : 0x0F));
        Watch watch;
        const Bytes out = quarnel_dat::utils::decompress_lrs(input);
        EXPECT_LE(watch.largest(), stream / 2 * 17 + 17);
        EXPECT_LE(watch.peak(), stream * 9 + 64);
        EXPECT_EQ(out, testkit::reference_decompress_lrs(input));
    }

    // The same through get_file: a compressed entry whose stored bytes claim
    // 4 GiB of output.
    Bytes stored = testkit::compress_lrs(Bytes(3000, 'x'));
    put_u32(stored, 0, 0xFFFFFFFFU);
    ArchiveBuilder builder;
    builder.add_file(0x06000001U, stored, FileOptions{.bit_flags = 1});
    TempDir dir;
    auto db = DatDatabase::open(builder.write(dir / "huge_output.dat"));
    ASSERT_TRUE(db) << db.error().message();
    Watch watch;
    auto bytes = db->get_file(0x06000001U);
    ASSERT_TRUE(bytes) << bytes.error().message();
    EXPECT_EQ(bytes->size(), testkit::reference_decompress_lrs(stored).size());
    EXPECT_LE(watch.peak(), stored.size() * 10 + 4096);
}

// ---- Records: counts and string lengths ----------------------------------------------------

// Each count or length of 0x3FFFFFFF (the largest a compressed integer
// holds) backed by a few entries only: the short-read error, with no more
// memory than a small multiple of the record.
TEST(MemoryBoundsTest, RecordCountsAndLengthsTheBytesCannotBack) {
    constexpr std::uint32_t kHuge = 0x3FFFFFFFU;
    using testkit::DualDidMapperSpec;
    const auto full = [] {
        DualDidMapperSpec spec;
        spec.id = 0x27000001U;
        for (std::uint32_t i = 0; i < 40; ++i) {
            spec.client_ids.entries.emplace_back(i, i * 7);
            spec.server_ids.entries.emplace_back(i, i * 5);
            spec.client_names.entries.emplace_back(i, "name" + std::to_string(i));
            spec.server_names.entries.emplace_back(i, "other" + std::to_string(i));
        }
        spec.count_form = IntForm::Four;
        return spec;
    };
    struct Case {
        const char* name;
        Bytes bytes;
    };
    std::vector<Case> cases;
    {
        auto spec = full();
        spec.client_ids.declared_count = kHuge;
        cases.push_back({"client id count", testkit::encode_dual_did_mapper(spec)});
    }
    {
        auto spec = full();
        spec.client_names.declared_count = kHuge;
        cases.push_back({"client name count", testkit::encode_dual_did_mapper(spec)});
    }
    {
        auto spec = full();
        spec.server_ids.declared_count = kHuge;
        cases.push_back({"server id count", testkit::encode_dual_did_mapper(spec)});
    }
    {
        auto spec = full();
        spec.server_names.declared_count = kHuge;
        cases.push_back({"server name count", testkit::encode_dual_did_mapper(spec)});
    }
    {
        // A string whose stored length is 0x3FFFFFFF, then the record ends.
        auto spec = full();
        Bytes bytes = testkit::encode_dual_did_mapper(spec);
        bytes.resize(4 + 1 + 4 + 40 * 8 + 1);  // up to the client name count
        testkit::put_compressed_u32(bytes, 1, IntForm::Four);
        testkit::put_u32_le(bytes, 9);
        testkit::put_compressed_u32(bytes, kHuge, IntForm::Four);
        bytes.insert(bytes.end(), 200, 'a');
        cases.push_back({"string length", bytes});
    }
    {
        Bytes bytes;
        testkit::put_u32_le(bytes, 0x27000001U);
        for (int table = 0; table < 4; ++table) {
            bytes.push_back(0);
            testkit::put_compressed_u32(bytes, kHuge, IntForm::Four);
        }
        cases.push_back({"every count, no entries", bytes});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Watch watch;
        Cursor cursor{std::span<const std::uint8_t>(c.bytes)};
        auto record = DualDidMapper::read_le(cursor);
        ASSERT_FALSE(record);
        EXPECT_EQ(record.error().message(), kEof);
        // Buckets for the entries the bytes could hold, the entries
        // themselves, and the error: all within a small multiple.
        EXPECT_LE(watch.peak(), 16 * c.bytes.size() + 1024) << "record of " << c.bytes.size();
    }
}

// ---- Chains that cycle -----------------------------------------------------------------------

// A payload whose blocks link back to themselves is damage, found after a
// few turns of the ring: the work is in proportion to the ring, not to the
// size the entry declares.
TEST(MemoryBoundsTest, ChainsThatCycleAreFoundWithinAFewTurns) {
    struct Case {
        const char* name;
        std::uint32_t block_size;
        std::uint32_t cycle_blocks;
    };
    const Case cases[] = {
        {"block linked to itself, 1024-byte blocks", 1024, 1},
        {"two blocks linked to each other, 1024-byte blocks", 1024, 2},
        {"three blocks in a ring, 256-byte blocks", 256, 3},
        {"block linked to itself, 5-byte blocks", 5, 1},
        {"two 5-byte blocks linked to each other", 5, 2},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Blocks placed far apart, so that no read-ahead covers them together.
        constexpr std::uint32_t kFirst = 4096;
        constexpr std::uint32_t kSpacing = 8192;
        Bytes image = bare_image(c.block_size, 0);
        for (std::uint32_t i = 0; i < c.cycle_blocks; ++i) {
            const std::uint32_t at = kFirst + i * kSpacing;
            const std::uint32_t next = kFirst + ((i + 1) % c.cycle_blocks) * kSpacing;
            put_u32(image, at, next);
            image.resize(at + c.block_size, static_cast<std::uint8_t>('a' + i));
        }
        image.resize(kFirst + c.cycle_blocks * kSpacing + 60000, 0);
        // One node listing a file whose chain is the ring, as long as the
        // archive itself.
        const auto size = static_cast<std::uint32_t>(image.size() - 100);
        const std::uint32_t node = static_cast<std::uint32_t>(image.size());
        put_u32(image, node, 0);
        put_u32(image, node + 4 + 248, 1);
        const std::uint32_t entry = node + 4 + 252;
        put_u32(image, entry + 4, 0x06000001U);
        put_u32(image, entry + 8, kFirst);
        put_u32(image, entry + 12, size);
        image.resize(node + 4 + DatDatabase::kNodeSize, 0);
        put_u32(image, 352, node);

        auto db = DatDatabase::open(dir.write("ring.dat", image));
        ASSERT_TRUE(db) << db.error().message();
        Watch watch;
        auto bytes = db->get_file(0x06000001U);
        ASSERT_FALSE(bytes);
        EXPECT_EQ(bytes.error().kind(), DatError::Kind::Corruption) << bytes.error().message();

        // Found within a few times the ring's length: two reads a block at
        // the very most, each no longer than the payload, and the payload's
        // buffer, whatever size the entry declares.
        EXPECT_LE(watch.read_calls(), 2 * 6 * std::size_t{c.cycle_blocks} + 4);
        EXPECT_LE(watch.read_bytes(), std::size_t{size} + 4 * 6 * c.cycle_blocks + 64 * 1024);
        EXPECT_LE(watch.peak(), std::size_t{size} + 64 * 1024 + 4096);
    }
}

// ---- Streams ---------------------------------------------------------------------------------

// Streaming a file costs the same few hundred KiB whatever its size: a
// 256 MiB stored payload and a compressed one of 64 MiB that expands to
// 57 MiB, in a sparse archive of 1 GiB, next to a small one.
TEST(MemoryBoundsTest, StreamsHoldBoundedMemoryWhateverTheFileSize) {
    constexpr std::uint32_t kRoot = 4096;
    constexpr std::uint32_t kPlainAt = 1U << 20;
    constexpr std::uint32_t kPlainSize = 256U << 20;
    constexpr std::uint32_t kPackedAt = 512U << 20;
    constexpr std::uint32_t kPackedSize = 64U << 20;
    // Zero bytes as a token stream: groups of a zero control byte and eight
    // zero literals, and what is left over.
    constexpr std::uint32_t kStream = kPackedSize - 4;
    constexpr std::uint32_t kExpanded = kStream / 9 * 8 + (kStream % 9 > 0 ? kStream % 9 - 1 : 0);

    Bytes image = bare_image(1024, kRoot);
    put_u32(image, kRoot, 0);            // the node's one block: everything follows
    put_u32(image, kRoot + 4 + 248, 3);  // entry_count
    const auto entry = [&](std::size_t i, std::uint32_t flags, std::uint32_t id,
                           std::uint32_t offset, std::uint32_t size) {
        const std::size_t at = kRoot + 4 + 252 + 24 * i;
        put_u32(image, at, flags);
        put_u32(image, at + 4, id);
        put_u32(image, at + 8, offset);
        put_u32(image, at + 12, size);
    };
    entry(0, 0, 0x06000001U, kPlainAt, kPlainSize);
    entry(1, 1, 0x06000002U, kPackedAt, kPackedSize);
    entry(2, 0, 0x06000003U, kRoot, 16);
    image.resize(kRoot + 4 + DatDatabase::kNodeSize, 0);

    TempDir dir;
    const auto path = dir.write("sparse.dat", image);
    if (::truncate(path.c_str(), off_t{1} << 30) != 0)
        GTEST_SKIP() << "no sparse files here";
    {
        // The compressed payload's declared size, where its chain starts.
        std::FILE* file = std::fopen(path.c_str(), "r+b");
        ASSERT_NE(file, nullptr);
        const std::uint8_t declared[8] = {0,
                                          0,
                                          0,
                                          0,
                                          static_cast<std::uint8_t>(kExpanded),
                                          static_cast<std::uint8_t>(kExpanded >> 8),
                                          static_cast<std::uint8_t>(kExpanded >> 16),
                                          static_cast<std::uint8_t>(kExpanded >> 24)};
        ASSERT_EQ(std::fseek(file, kPackedAt, SEEK_SET), 0);
        ASSERT_EQ(std::fwrite(declared, 1, sizeof declared, file), sizeof declared);
        std::fclose(file);
    }

    auto db = DatDatabase::open(path);
    ASSERT_TRUE(db) << db.error().message();
    struct Case {
        std::uint32_t id;
        quarnel_dat::ReadForm form;
        std::uint64_t size;
    };
    const Case cases[] = {
        {0x06000001U, quarnel_dat::ReadForm::Checked, kPlainSize},
        {0x06000002U, quarnel_dat::ReadForm::Checked, kExpanded},
        {0x06000002U, quarnel_dat::ReadForm::Stored, kPackedSize},
        {0x06000003U, quarnel_dat::ReadForm::Checked, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        Watch watch;
        auto stream = db->stream_file(c.id, c.form);
        ASSERT_TRUE(stream) << stream.error().message();
        EXPECT_EQ(stream->size(), c.size);
        std::uint64_t total = 0;
        while (true) {
            auto piece = stream->next();
            ASSERT_TRUE(piece) << piece.error().message();
            if (piece->empty())
                break;
            total += piece->size();
        }
        EXPECT_EQ(total, c.size);
        EXPECT_LE(watch.peak(), std::size_t{256} << 10);
    }
}

// ---- Directories ---------------------------------------------------------------------------

// Hand-laid directories with the worst declarations: every node read at most
// once, memory and reads within a small multiple of the archive, and the
// outcome that of the plain model of the walk.
TEST(MemoryBoundsTest, HostileDirectories) {
    struct Case {
        std::string name;
        Bytes bytes;
        std::string error;  // empty: opens
        std::size_t files = 0;
        std::size_t nodes = 1;  // nodes the walk can reach
    };
    std::vector<Case> cases;

    {
        ArchiveBuilder builder;
        NodeSpec root;
        root.entry_count = 0xFFFFFFFFU;
        root.branches.fill(0);
        builder.set_root(builder.add_node(root));
        cases.push_back({"entry_count 4294967295", builder.build(),
                         "While parsing field 'bit_flags' in DatFileEntry"});
    }
    for (const std::uint32_t root : {0xFFFFFFFFU, 0xFFFFFFFCU, 0xFFFFF000U}) {
        cases.push_back(
            {"root offset " + std::to_string(root), bare_image(1024, root), std::string(kEof)});
    }
    {
        // Every slot of every node names the same child.
        ArchiveBuilder builder;
        NodeSpec child;
        const std::uint32_t shared = builder.add_node(child);
        NodeSpec root;
        root.branches.fill(shared);
        root.entry_count = 61;
        for (std::uint32_t i = 0; i < 61; ++i)
            root.entries.push_back({0, i + 1, 0, 0, 0, 0});
        builder.set_root(builder.add_node(root));
        cases.push_back({"62 slots naming one node", builder.build(), "named a second time"});
    }
    {
        // A node named twice is refused as soon as the node naming it the
        // second time is read: nothing it names is read, a broken node named
        // in between neither.
        ArchiveBuilder builder;
        NodeSpec child;
        const std::uint32_t a = builder.add_node(child);
        const auto past_end = static_cast<std::uint32_t>(builder.build().size() + 8192);
        for (const bool broken_first : {true, false}) {
            NodeSpec root;
            root.entries.push_back({0, 1, 0, 0, 0, 0});
            root.entries.push_back({0, 2, 0, 0, 0, 0});
            root.branches[0] = a;
            root.branches[1] = broken_first ? past_end : a;
            root.branches[2] = broken_first ? a : past_end;
            ArchiveBuilder copy = builder;
            copy.set_root(copy.add_node(root));
            cases.push_back(
                {broken_first ? "broken node before a repeat" : "repeat before a broken node",
                 copy.build(), "offset " + testkit::offset_text(a) + " is named a second time", 0,
                 1});
        }
    }
    {
        // A list of nodes 3000 deep, each holding 61 entries of the same
        // ids: no recursion, and the repeats cost nothing lasting.
        ArchiveBuilder builder;
        constexpr std::size_t kDepth = 3000;
        std::vector<std::uint32_t> nodes;
        for (std::size_t i = 0; i < kDepth; ++i)
            nodes.push_back(builder.reserve_node());
        for (std::size_t i = 0; i < kDepth; ++i) {
            NodeSpec spec;
            spec.branches[0] = i + 1 < kDepth ? nodes[i + 1] : 0;
            for (std::uint32_t e = 0; e < 61; ++e)
                spec.entries.push_back({0, e + 1, 0, 0, 0, 0});
            builder.set_node(nodes[i], spec);
        }
        builder.set_root(nodes.front());
        cases.push_back({"list of 3000 nodes", builder.build(), "", 61, kDepth});
    }
    {
        // Many nodes that differ only in a first block of five bytes and
        // share the rest of their chain: each one costs the archive 20
        // bytes but lists 61 entries, all the same ones. Their other slots
        // name one shared node as well, so the walk also finds a node
        // reached twice, but only after all of them.
        constexpr std::uint32_t kBlock = 5;
        constexpr std::size_t kNodes = 6000;
        Bytes image = bare_image(kBlock, 0);
        const auto tail = static_cast<std::uint32_t>(image.size());
        // The shared part: node bytes 4 to 1715 in one final block.
        put_u32(image, tail, 0);
        Bytes shared(DatDatabase::kNodeSize - 4, 0);
        const auto leaf = static_cast<std::uint32_t>(tail + 4 + shared.size() + 16);
        put_u32(shared, 0, leaf);  // slot 1
        put_u32(shared, 244, 61);  // entry_count
        for (std::uint32_t e = 0; e < 61; ++e)
            put_u32(shared, 248 + 24 * e + 4, 0x0E000001U + e);
        image.insert(image.end(), shared.begin(), shared.end());
        image.resize(leaf, 0);
        put_u32(image, leaf, 0);  // a leaf with no entries
        image.resize(leaf + 4 + DatDatabase::kNodeSize, 0);
        // The nodes: four 5-byte blocks each, whose data bytes make slot 0,
        // the offset of the next node.
        const auto first = static_cast<std::uint32_t>(image.size());
        for (std::size_t n = 0; n < kNodes; ++n) {
            const auto at = static_cast<std::uint32_t>(first + n * 4 * kBlock);
            const std::uint32_t child =
                n + 1 < kNodes ? static_cast<std::uint32_t>(at + 4 * kBlock) : 0;
            for (std::uint32_t b = 0; b < 4; ++b) {
                const std::uint32_t block = at + b * kBlock;
                put_u32(image, block, b < 3 ? block + kBlock : tail);
                image.resize(block + kBlock);
                image[block + 4] = static_cast<std::uint8_t>(child >> (8 * b));
            }
        }
        put_u32(image, 352, first);
        cases.push_back({"6000 nodes sharing their entries", image,
                         "offset " + testkit::offset_text(leaf) + " is named a second time", 0, 2});
        // The same nodes without the shared child: all of them are read, and
        // their 366,000 entries of 61 ids cost no more than the file holds.
        put_u32(image, tail + 4, 0);
        cases.push_back({"6000 nodes sharing entries, no shared child", image, "", 61, kNodes});
    }

    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Watch watch;
        const Outcome outcome = open_and_read_all(dir, c.bytes);
        if (c.error.empty()) {
            EXPECT_EQ(outcome.open_error, "");
            EXPECT_EQ(outcome.files, c.files);
        } else {
            EXPECT_NE(outcome.open_error.find(c.error), std::string::npos) << outcome.open_error;
        }
        EXPECT_LE(watch.peak(), peak_bound(c.bytes.size())) << "archive of " << c.bytes.size();
        // No node is read twice, and reading one costs at most two reads a
        // block and six times its size in bytes (the read-ahead assumes
        // adjacent blocks, which for 5-byte blocks means four bytes of links
        // for each byte of data); the header is one read more.
        constexpr std::size_t kNodeChain = DatDatabase::kNodeSize + 4;
        EXPECT_LE(watch.read_calls(), 1 + c.nodes * 2 * kNodeChain);
        EXPECT_LE(watch.read_bytes(), quarnel_dat::DatHeader::kSize + c.nodes * 6 * kNodeChain);
        std::printf("  %-48s archive %8zu B, peak %8zu B (%.1fx), reads %zu (%zu B)\n",
                    c.name.c_str(), c.bytes.size(), watch.peak(),
                    static_cast<double>(watch.peak()) / static_cast<double>(c.bytes.size()),
                    watch.read_calls(), watch.read_bytes());
        // Outside the watch: the outcome is that of the plain model of the walk.
        EXPECT_EQ(testkit::differences_from_plain_walk(
                      DatDatabase::open(dir.write("model.dat", c.bytes)), c.bytes),
                  "");
    }
}

// ---- Whole archives --------------------------------------------------------------------------

// A well-formed archive and every broken one of the testkit: opening and
// reading every file stays within the same bound.
TEST(MemoryBoundsTest, WholeArchivesStayWithinASmallMultipleOfTheirSize) {
    TempDir dir;
    std::vector<std::pair<std::string, Bytes>> archives;
    archives.emplace_back("sample, 1024-byte blocks", testkit::sample_archive(1024).build());
    archives.emplace_back("sample, 256-byte blocks", testkit::sample_archive(256).build());
    for (auto& broken : testkit::broken_archives())
        archives.emplace_back(broken.name, std::move(broken.bytes));
    for (const auto& [name, bytes] : archives) {
        SCOPED_TRACE(name);
        Watch watch;
        open_and_read_all(dir, bytes);
        EXPECT_LE(watch.peak(), peak_bound(bytes.size())) << "archive of " << bytes.size();
        EXPECT_LE(watch.largest(), 10 * bytes.size() + 64 * 1024);
    }
}

}  // namespace
