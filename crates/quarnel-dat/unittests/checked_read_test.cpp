// The reads beside get_file: the checked read, the reads into a caller's
// buffer, and the streamed read, against each other and against get_file
// with a plain length check, on sound and damaged archives, through a
// mapping and without one; and the salvaging open.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <quarnel_dat/database.hpp>
#include <quarnel_dat/decompress.hpp>
#include <quarnel_dat/detail/little_endian.hpp>
#include <quarnel_dat/file_id.hpp>
#include <quarnel_dat/testkit/archive_builder.hpp>
#include <quarnel_dat/testkit/broken_archives.hpp>
#include <quarnel_dat/testkit/compressor.hpp>
#include <quarnel_dat/testkit/streamed.hpp>
#include <quarnel_dat/testkit/temp_dir.hpp>

namespace {

using Bytes = std::vector<std::uint8_t>;
using quarnel_dat::DatDatabase;
using quarnel_dat::DatError;
using quarnel_dat::DatFileEntry;
using quarnel_dat::OpenOptions;
using quarnel_dat::ReadForm;
using quarnel_dat::Result;
using quarnel_dat::testkit::ArchiveBuilder;
using quarnel_dat::testkit::TempDir;
namespace testkit = quarnel_dat::testkit;

Bytes pattern(std::size_t length, std::uint32_t seed) {
    Bytes out(length);
    std::mt19937 random(seed);
    for (auto& b : out)
        b = static_cast<std::uint8_t>(random() % 7);  // compresses, a little
    return out;
}

DatDatabase open_ok(const std::filesystem::path& path, OpenOptions options = {}) {
    auto db = DatDatabase::open(path, options);
    if (!db)
        throw std::runtime_error(db.error().message());
    return std::move(db).value();
}

std::string outcome(const Result<Bytes>& read) {
    return testkit::read_outcome(read);
}

Result<Bytes> streamed(const DatDatabase& db, std::uint32_t id, ReadForm form) {
    auto whole = testkit::stream_whole(db, id, form);
    EXPECT_EQ(whole.misbehaviour, "");
    return std::move(whole.bytes);
}

template <auto Read>
Result<Bytes> into(const DatDatabase& db, std::uint32_t id, Bytes& buffer) {
    if (auto r = (db.*Read)(id, buffer); !r)
        return std::move(r).error();
    return buffer;
}

// What the checked read must give: get_file's bytes when they are exactly
// the declared size of a compressed payload, which must have one.
Result<Bytes> plain_checked(const DatDatabase& db, const DatFileEntry& entry) {
    auto bytes = db.get_file(entry.id);
    if (!bytes || !entry.is_compressed())
        return bytes;
    auto stored = db.read_file_data(entry.offset, entry.size);
    if (stored->size() < 4 || bytes->size() != quarnel_dat::detail::load_u32_le(stored->data()))
        return DatError::DecompressionFailed{entry.id};
    return bytes;
}

// Every read of every file agrees: checked = get_file with the length check,
// the stream = the checked read (and the stored stream = read_file_data),
// the reads into a buffer = their plain forms, mapped or not. The buffers
// are reused across files, as a loop would.
void expect_reads_agree(const std::filesystem::path& path) {
    for (const bool memory_map : {true, false}) {
        SCOPED_TRACE(memory_map ? "mapped" : "read");
        OpenOptions options;
        options.memory_map = memory_map;
        auto opened = DatDatabase::open(path, options);
        if (!opened)
            return;
        const DatDatabase& db = *opened;
        Bytes buffer(7, 'x');
        for (const DatFileEntry& entry : db.files) {
            SCOPED_TRACE(entry.id);
            const std::string checked = outcome(db.get_file_checked(entry.id));
            EXPECT_EQ(checked, outcome(plain_checked(db, entry)));
            EXPECT_EQ(checked, outcome(streamed(db, entry.id, ReadForm::Checked)));
            EXPECT_EQ(outcome(db.read_file_data(entry.offset, entry.size)),
                      outcome(streamed(db, entry.id, ReadForm::Stored)));
            EXPECT_EQ(outcome(db.get_file(entry.id)),
                      outcome(into<&DatDatabase::get_file_into>(db, entry.id, buffer)));
            EXPECT_EQ(checked,
                      outcome(into<&DatDatabase::get_file_checked_into>(db, entry.id, buffer)));
        }
        for (const auto read : {&DatDatabase::get_file_checked, &DatDatabase::get_file}) {
            auto missing = (db.*read)(0xFFFFFFFFU);
            ASSERT_FALSE(missing);
            EXPECT_EQ(missing.error().kind(), DatError::Kind::NotFound);
        }
        EXPECT_FALSE(db.stream_file(0xFFFFFFFFU));
    }
}

// Compressed payloads that do not expand to what they declare: get_file
// hands back what they expand to, as it always did; the checked read and the
// stream refuse them, naming the file.
TEST(CheckedReadTest, DamagedCompressedPayloads) {
    const Bytes text = pattern(548, 3);
    const Bytes whole = testkit::compress_lrs(text);
    struct Case {
        const char* name;
        Bytes stored;
        bool sound;
    };
    Bytes declares_more = whole;
    declares_more[0] = static_cast<std::uint8_t>(declares_more[0] + 1);
    Bytes with_tail = whole;
    with_tail.insert(with_tail.end(), {0x00, 'a', 'b', 'c'});  // past the declared size
    const Case cases[] = {
        {"whole", whole, true},
        {"stream cut to 132 bytes", Bytes(whole.begin(), whole.begin() + 132), false},
        {"declares one byte more", declares_more, false},
        {"bytes after the declared size", with_tail, true},
        {"end marker first", {5, 0, 0, 0, 0x80, 0x00, 0x00}, false},
        {"empty", {}, false},
        {"three bytes", {1, 0, 0}, false},
        {"declares nothing", {0, 0, 0, 0}, true},
        {"declares nothing, has a stream", {0, 0, 0, 0, 0x00, 'z'}, true},
    };
    TempDir dir;
    ArchiveBuilder builder;
    std::uint32_t id = 0x06000001;
    for (const Case& c : cases)
        builder.add_file(id++, c.stored, {.bit_flags = 1});
    const auto path = builder.write(dir / "compressed.dat");
    const DatDatabase db = open_ok(path);
    id = 0x06000001;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto plain = db.get_file(id);
        ASSERT_TRUE(plain);
        EXPECT_EQ(*plain, quarnel_dat::utils::decompress_lrs(c.stored));
        auto checked = db.get_file_checked(id);
        if (c.sound) {
            ASSERT_TRUE(checked) << checked.error().message();
            EXPECT_EQ(*checked, *plain);
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().kind(), DatError::Kind::DecompressionFailed);
            EXPECT_EQ(checked.error().message(),
                      "Failed to recover compressed file " +
                          std::string(quarnel_dat::hex_id(id)).substr(2));
        }
        ++id;
    }
    expect_reads_agree(path);
}

// Large files stream in many pieces, compressed or not, and from chains of
// every layout; what a stream hands out is the file, piece by piece.
TEST(CheckedReadTest, LargeFilesInEveryLayout) {
    TempDir dir;
    for (const std::uint32_t block_size : {1024U, 256U}) {
        ArchiveBuilder builder(block_size);
        std::uint32_t id = 0x05000001;
        for (const auto order : {testkit::BlockOrder::Sequential, testkit::BlockOrder::Shuffled,
                                 testkit::BlockOrder::Reversed, testkit::BlockOrder::Gapped}) {
            for (const bool compress : {false, true}) {
                testkit::FileOptions options;
                options.compress = compress;
                options.chain.order = order;
                options.chain.seed = id;
                builder.add_file(id, pattern(300'000 + id % 7, id), options);
                builder.add_file(id + 1, pattern(65536, id + 1), options);
                id += 2;
            }
        }
        expect_reads_agree(builder.write(dir / ("large" + std::to_string(block_size) + ".dat")));
    }
}

// Archives that are damaged in every way the testkit knows: whatever opens
// reads the same every way.
TEST(CheckedReadTest, BrokenAndCutArchives) {
    TempDir dir;
    expect_reads_agree(testkit::sample_archive(1024).write(dir / "sample.dat"));
    expect_reads_agree(testkit::sample_archive(256).write(dir / "cell.dat"));
    for (const auto& broken : testkit::broken_archives()) {
        SCOPED_TRACE(broken.name);
        expect_reads_agree(dir.write("broken.dat", broken.bytes));
    }
    const std::size_t length = testkit::sample_archive().build().size();
    for (std::size_t cut = length; cut > length / 2; cut -= 7919) {
        SCOPED_TRACE(cut);
        const auto path = dir.write("cut.dat", testkit::cut_archive(cut));
        OpenOptions salvage;
        salvage.salvage = true;
        auto db = DatDatabase::open(path, salvage);
        ASSERT_TRUE(db) << db.error().message();
        expect_reads_agree(path);
    }
}

// ---- Salvage -----------------------------------------------------------------------------------

// A salvaging open skips each node that cannot be read or is refused, with
// its subtree, notes it, and keeps everything else; without the option the
// same archive fails to open as it always did.
TEST(SalvageTest, SkipsWhatItCannotReadAndKeepsTheRest) {
    TempDir dir;
    auto full = testkit::sample_archive();
    const std::size_t entries = testkit::sample_archive_ids().size();
    OpenOptions salvage;
    salvage.salvage = true;

    // A sound archive: nothing skipped, everything the same.
    {
        const auto path = full.write(dir / "sound.dat");
        const DatDatabase db = open_ok(path, salvage);
        EXPECT_TRUE(db.skipped_nodes().empty());
        EXPECT_EQ(db.files.size(), entries);
    }
    for (const auto& broken : testkit::broken_archives()) {
        if (broken.file_id)
            continue;  // these open, and fail only in a read
        SCOPED_TRACE(broken.name);
        const auto path = dir.write("broken.dat", broken.bytes);
        auto plain = DatDatabase::open(path);
        ASSERT_FALSE(plain);
        auto salvaged = DatDatabase::open(path, salvage);
        if (broken.error == DatError::Kind::BinRead &&
            broken.message_part.find("DatHeader") != std::string::npos) {
            // No header, nothing to salvage: the same error.
            ASSERT_FALSE(salvaged);
            EXPECT_EQ(salvaged.error().debug(), plain.error().debug());
            continue;
        }
        if (broken.message_part == "not enough bytes in reader") {
            ASSERT_FALSE(salvaged);
            continue;
        }
        ASSERT_TRUE(salvaged) << salvaged.error().message();
        ASSERT_FALSE(salvaged->skipped_nodes().empty());
        // The first node left out failed as the plain open did.
        EXPECT_EQ(salvaged->skipped_nodes().front().error.debug(), plain.error().debug());
        EXPECT_LT(salvaged->files.size(), entries + 1);
    }
}

// An archive cut short loses only what lies past the cut: the nodes there,
// with their subtrees, and the files whose bytes are gone.
TEST(SalvageTest, CutArchiveKeepsWhatIsLeft) {
    TempDir dir;
    ArchiveBuilder builder;
    for (std::uint32_t i = 0; i < 3000; ++i)
        builder.add_file(0x06000000U + i, pattern(100 + i % 50, i));
    testkit::DirectoryOptions directory;
    directory.scatter_nodes = true;
    builder.build_directory(directory);
    const Bytes image = builder.build();
    const auto nodes = builder.directory_nodes();
    OpenOptions salvage;
    salvage.salvage = true;
    const std::size_t last_node = *std::max_element(nodes.begin(), nodes.end());
    for (const std::size_t cut : {last_node + 10, image.size() * 3 / 4, image.size() / 2}) {
        SCOPED_TRACE(cut);
        const auto path = dir.write(
            "cut.dat", Bytes(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(cut)));
        ASSERT_FALSE(DatDatabase::open(path));
        const DatDatabase db = open_ok(path, salvage);
        ASSERT_FALSE(db.skipped_nodes().empty());
        for (const auto& skipped : db.skipped_nodes()) {
            EXPECT_GE(skipped.offset + DatDatabase::kNodeSize, cut);
            EXPECT_NE(std::find(nodes.begin(), nodes.end(), skipped.offset), nodes.end());
            EXPECT_EQ(skipped.error.message(), "IO error: failed to fill whole buffer");
        }
        EXPECT_GT(db.files.size(), 0U);
        // Every file kept lies before the cut, or fails to read.
        std::size_t readable = 0;
        for (const DatFileEntry& entry : db.files) {
            if (db.get_file_checked(entry.id))
                ++readable;
        }
        EXPECT_GT(readable, db.files.size() / 3);
    }
}

}  // namespace
