// The two fixed records: the 80-byte header and the 24-byte directory entry,
// read field by field with the failing field named, and the archive kind.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <quarnel_dat/database.hpp>
#include <quarnel_dat/testkit/archive_builder.hpp>
#include <quarnel_dat/testkit/record_encoder.hpp>
#include <quarnel_dat/testkit/temp_dir.hpp>

namespace {

using quarnel_dat::Cursor;
using quarnel_dat::DatDatabase;
using quarnel_dat::DatError;
using quarnel_dat::DatFileEntry;
using quarnel_dat::DatHeader;
using quarnel_dat::DatKind;
using quarnel_dat::ReaderError;
using quarnel_dat::testkit::ArchiveBuilder;
using quarnel_dat::testkit::put_u32_le;
using quarnel_dat::testkit::TempDir;

// Eighty header bytes: integer field i holds 0x01010101 * (i + 1) + i, the
// version string mixes zero bytes and bytes above 0x7F.
std::vector<std::uint8_t> header_bytes() {
    // Fifteen little-endian u32 fields fill bytes 0 to 59, the 16-byte version string fills bytes
    // 60 to 75, and version_minor fills bytes 76 to 79. Each field value is distinct: for example
    // field 2 is 0x03030305. A reader that swaps or skips a field therefore fails.
    std::vector<std::uint8_t> out;
    for (std::uint32_t i = 0; i < 15; ++i)
        put_u32_le(out, 0x01010101U * (i + 1) + i);
    // The zero bytes and bytes above 0x7F check that the string is kept as 16 raw bytes, not cut
    // at a zero or decoded as text.
    const std::uint8_t version[16] = {0x00, 0x41, 0xFF, 0x80, 0x00, 0x7F, 0x10, 0x00,
                                      0xC3, 0xA9, 0x00, 0x00, 0x01, 0x02, 0xFE, 0x00};
    out.insert(out.end(), std::begin(version), std::end(version));
    put_u32_le(out, 0xCAFEBABE);
    return out;
}

TEST(DatHeaderTest, ReadsEveryFieldInOrder) {
    const auto bytes = header_bytes();
    Cursor cursor{std::span<const std::uint8_t>(bytes)};
    auto header = DatHeader::read(cursor);
    ASSERT_TRUE(header) << header.error().message();
    // Pointers in declaration order; the i-th one must hold the i-th encoded value.
    const std::uint32_t* fields[] = {
        &header->magic,         &header->block_size,     &header->file_size,   &header->dataset,
        &header->subset,        &header->free_head,      &header->free_tail,   &header->free_count,
        &header->root_offset,   &header->new_lru,        &header->old_lru,     &header->use_lru,
        &header->master_map_id, &header->engine_version, &header->game_version};
    for (std::uint32_t i = 0; i < 15; ++i) {
        EXPECT_EQ(*fields[i], 0x01010101U * (i + 1) + i) << "field " << i;
    }
    EXPECT_EQ(header->version_string,
              std::vector<std::uint8_t>(bytes.begin() + 60, bytes.begin() + 76));
    EXPECT_EQ(header->version_minor, 0xCAFEBABE);
    // The read consumed exactly the 80 header bytes and nothing more.
    EXPECT_EQ(cursor.position(), 80U);
}

TEST(DatHeaderTest, ShortInputNamesTheFieldAndCause) {
    const std::vector<std::string> names = {
        "magic",     "block_size", "file_size",     "dataset",        "subset",
        "free_head", "free_tail",  "free_count",    "root_offset",    "new_lru",
        "old_lru",   "use_lru",    "master_map_id", "engine_version", "game_version"};
    struct Expect {
        std::size_t available;
        std::string field;
        ReaderError::Kind cause;
    };
    std::vector<Expect> table;
    // Each integer field gets two cut points: at its start (4i bytes, none of it present) and one
    // byte short of its end (4i+3). For example game_version, field 14, is cut at 56 and at 59.
    // Integer fields fail as Io, while the version string fails as NotEnoughBytes.
    for (std::size_t i = 0; i < names.size(); ++i) {
        table.push_back({4 * i, names[i], ReaderError::Kind::Io});
        table.push_back({4 * i + 3, names[i], ReaderError::Kind::Io});
    }
    // The version string runs from byte 60 to byte 75, so cuts at 60 and 75 both fall inside it.
    table.push_back({60, "version_string", ReaderError::Kind::NotEnoughBytes});
    table.push_back({75, "version_string", ReaderError::Kind::NotEnoughBytes});
    table.push_back({76, "version_minor", ReaderError::Kind::Io});
    table.push_back({79, "version_minor", ReaderError::Kind::Io});

    const auto bytes = header_bytes();
    for (const Expect& e : table) {
        SCOPED_TRACE(e.available);
        Cursor cursor{std::span<const std::uint8_t>(bytes).first(e.available)};
        auto header = DatHeader::read(cursor);
        ASSERT_FALSE(header);
        EXPECT_EQ(header.error().kind(), e.cause);
        // DatHeader::read is called directly, so the only context is the field that ran short.
        EXPECT_EQ(header.error().contexts(),
                  std::vector<std::string>{"While parsing field '" + e.field + "' in DatHeader"});
        EXPECT_EQ(header.error().cause_message(), e.cause == ReaderError::Kind::Io
                                                      ? "failed to fill whole buffer"
                                                      : "not enough bytes in reader");
    }
}

// The header as read by opening files of various lengths: only the 80 bytes
// at 320 matter, whatever comes before.
TEST(DatHeaderTest, OpeningFilesCutAroundTheHeader) {
    TempDir dir;
    ArchiveBuilder builder;
    auto image = builder.build();  // root_offset 0: an empty directory
    // Overwrites the 320 bytes before the header with a pattern (i*7+1 truncated to a byte).
    // Opening must still succeed, which shows those bytes are never read.
    for (std::size_t i = 0; i < 320; ++i)
        image[i] = static_cast<std::uint8_t>(i * 7 + 1);

    struct Expect {
        std::size_t length;
        const char* context;  // nullptr: opens
        const char* cause;
    };
    // The header starts at file offset 320. Lengths up to 323 give no whole magic, and 324 gives
    // the magic but no block_size. 380 is 320+60, the start of the version string, and 395 is one
    // byte short of its end. 396 is 320+76, where version_minor starts. 400 is 320+80, the whole
    // header, and the file opens.
    const Expect table[] = {
        {0, "While parsing field 'magic' in DatHeader", "failed to fill whole buffer"},
        {100, "While parsing field 'magic' in DatHeader", "failed to fill whole buffer"},
        {320, "While parsing field 'magic' in DatHeader", "failed to fill whole buffer"},
        {323, "While parsing field 'magic' in DatHeader", "failed to fill whole buffer"},
        {324, "While parsing field 'block_size' in DatHeader", "failed to fill whole buffer"},
        {380, "While parsing field 'version_string' in DatHeader", "not enough bytes in reader"},
        {395, "While parsing field 'version_string' in DatHeader", "not enough bytes in reader"},
        {396, "While parsing field 'version_minor' in DatHeader", "failed to fill whole buffer"},
        {399, "While parsing field 'version_minor' in DatHeader", "failed to fill whole buffer"},
        {400, nullptr, nullptr},
    };
    for (const Expect& e : table) {
        SCOPED_TRACE(e.length);
        const auto path = dir.write("cut.dat", std::span(image).first(e.length));
        auto db = DatDatabase::open(path);
        if (e.context == nullptr) {
            ASSERT_TRUE(db) << db.error().message();
            // The directory is empty because root_offset is 0.
            EXPECT_TRUE(db->files.empty());
            EXPECT_EQ(db->header.magic, DatHeader::kMagic);
            continue;
        }
        ASSERT_FALSE(db);
        // When opening, the reader error arrives wrapped as a BinRead DatError. Its message is
        // "Binary read error: ", then the cause, a newline, four spaces and the context.
        ASSERT_EQ(db.error().kind(), DatError::Kind::BinRead);
        const auto* bin_read = db.error().get_if<DatError::BinRead>();
        ASSERT_NE(bin_read, nullptr);
        const auto& reader = bin_read->error;
        EXPECT_EQ(reader.cause_message(), e.cause);
        EXPECT_EQ(reader.contexts(), std::vector<std::string>{e.context});
        EXPECT_EQ(db.error().message(),
                  std::string("Binary read error: ") + e.cause + "\n    " + e.context);
    }
}

TEST(DatFileEntryTest, DecodesTheSixFields) {
    // In little-endian order the bytes give bit_flags 1, id 57 00 00 10 = 0x10000057, offset 00 04
    // 00 00 = 1024 and size 16; timestamp and version are zero.
    const std::vector<std::uint8_t> bytes = {0x01, 0x00, 0x00, 0x00, 0x57, 0x00, 0x00, 0x10,
                                             0x00, 0x04, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00,
                                             0,    0,    0,    0,    0,    0,    0,    0};
    Cursor cursor{std::span<const std::uint8_t>(bytes)};
    auto entry = DatFileEntry::read(cursor);
    ASSERT_TRUE(entry);
    EXPECT_EQ(*entry, (DatFileEntry{1, 0x10000057, 1024, 16, 0, 0}));
    // bit_flags is 1, so bit 0 is set and the entry counts as compressed.
    EXPECT_TRUE(entry->is_compressed());
}

TEST(DatFileEntryTest, ShortInputNamesTheField) {
    const char* names[] = {"bit_flags", "id", "offset", "size", "timestamp", "version"};
    const std::vector<std::uint8_t> bytes(24, 0xAB);
    // Six 4-byte fields make up 24 bytes, and available/4 picks the field that runs short: for
    // example 13 available bytes names index 3, "size". This message has no "Binary read error"
    // prefix, because it is the reader's own error.
    for (std::size_t available = 0; available < 24; ++available) {
        Cursor cursor{std::span<const std::uint8_t>(bytes).first(available)};
        auto entry = DatFileEntry::read(cursor);
        ASSERT_FALSE(entry);
        EXPECT_EQ(entry.error().message(), std::string("failed to fill whole buffer\n    ") +
                                               "While parsing field '" + names[available / 4] +
                                               "' in DatFileEntry");
    }
}

TEST(DatFileEntryTest, CompressedIsBitZeroOnly) {
    // 0xFFFFFFFE sets every bit except bit 0 and reads as uncompressed; 0x80000001 reads as
    // compressed. Only bit 0 decides.
    const std::pair<std::uint32_t, bool> table[] = {
        {0, false}, {1, true}, {2, false}, {3, true}, {0xFFFFFFFE, false}, {0x80000001, true}};
    for (const auto& [flags, compressed] : table) {
        DatFileEntry entry;
        entry.bit_flags = flags;
        EXPECT_EQ(entry.is_compressed(), compressed) << flags;
    }
}

TEST(DatHeaderTest, KindFromMagicBlockSizeAndDataset) {
    struct Row {
        std::uint32_t magic, block_size, dataset;
        DatKind kind;
    };
    // The magic must be exactly 0x5442: 0, 0x4254 and 0x15442 all give Unknown. With that magic,
    // 1024/1 gives Portal and 256/2 gives Cell, and every other pair of block size and dataset
    // gives Local.
    const Row table[] = {
        {0x5442, 1024, 1, DatKind::Portal},  {0x5442, 1024, 2, DatKind::Local},
        {0x5442, 256, 2, DatKind::Cell},     {0x5442, 256, 1, DatKind::Local},
        {0x5442, 512, 1, DatKind::Local},    {0x5442, 512, 2, DatKind::Local},
        {0x5442, 1024, 0, DatKind::Local},   {0, 1024, 1, DatKind::Unknown},
        {0x4254, 1024, 1, DatKind::Unknown}, {0x15442, 256, 2, DatKind::Unknown},
    };
    for (const Row& row : table) {
        DatHeader header;
        header.magic = row.magic;
        header.block_size = row.block_size;
        header.dataset = row.dataset;
        // No other field takes part.
        header.file_size = 0xFFFFFFFF;
        header.subset = 7;
        EXPECT_EQ(header.dat_kind(), row.kind)
            << row.magic << " " << row.block_size << " " << row.dataset;
    }
}

TEST(DatHeaderTest, UnknownMagicStillOpens) {
    TempDir dir;
    ArchiveBuilder builder;
    // A zero magic makes the kind Unknown, yet opening still reads the header and the directory
    // and finds the one file.
    builder.header().magic = 0;
    builder.add_file(0x06000001, std::vector<std::uint8_t>{1, 2, 3});
    auto db = DatDatabase::open(builder.write(dir / "odd.dat"));
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_EQ(db->dat_kind(), DatKind::Unknown);
    EXPECT_EQ(db->files.size(), 1U);
    // The version string always keeps its full 16 bytes, whatever its contents.
    EXPECT_EQ(db->header.version_string.size(), 16U);
}

}  // namespace
