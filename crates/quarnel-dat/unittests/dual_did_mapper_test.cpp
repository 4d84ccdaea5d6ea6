// Decoding dual data-id mapper records: layout, duplicate keys, text, short
// input at every byte, trailing bytes, and hostile counts and lengths.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <quarnel_dat/cursor.hpp>
#include <quarnel_dat/file_type/dual_did_mapper.hpp>
#include <quarnel_dat/testkit/record_encoder.hpp>
#include <quarnel_dat/text.hpp>

#include "support/allocation_counter.hpp"

namespace {

using quarnel_dat::Cursor;
using quarnel_dat::DualDidMapper;
using quarnel_dat::read_pstring_byte;
using quarnel_dat::testkit::DualDidMapperSpec;
using quarnel_dat::testkit::encode_dual_did_mapper;
using quarnel_dat::testkit::IntForm;
using quarnel_dat::testkit::put_compressed_u32;
using quarnel_dat::testkit::put_u32_le;
using quarnel_dat::testkit::put_u8;

using Bytes = std::vector<std::uint8_t>;
using IdMap = std::unordered_map<std::uint32_t, std::uint32_t>;
using NameMap = std::unordered_map<std::uint32_t, std::string>;

// The exact text every failing read in this file must report, compared against the whole of
// error().message(). It has no "Binary read error" prefix, so the mapper decoder and
// read_pstring_byte fail with this bare cause and no added context lines.
constexpr const char* kShortRead = "failed to fill whole buffer";

// The maps a decoder must produce: later entries replace earlier ones, names
// decoded as text.
IdMap expected_ids(const quarnel_dat::testkit::IdTableSpec& table) {
    // Builds the expected id table by assigning in entry order, so a repeated key keeps its last
    // value. For example, entries {5,10},{5,20} give {5:20}.
    IdMap map;
    for (const auto& [key, value] : table.entries)
        map[key] = value;
    return map;
}
// The expected names come from decode_text over the raw bytes. The test therefore requires the
// decoder's names to equal that decoding, not the bytes as written.
NameMap expected_names(const quarnel_dat::testkit::NameTableSpec& table) {
    NameMap map;
    for (const auto& [key, raw] : table.entries) {
        map[key] = quarnel_dat::decode_text(
            std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
    }
    return map;
}

// Round-trip check for one spec: encode it, decode it with read_le, then compare the id, all four
// numbering types, all four maps and the cursor's final position.
void expect_decodes_to(const DualDidMapperSpec& spec) {
    const Bytes bytes = encode_dual_did_mapper(spec);
    Cursor cursor{std::span<const std::uint8_t>(bytes)};
    auto record = DualDidMapper::read_le(cursor);
    ASSERT_TRUE(record.has_value()) << record.error().message();
    EXPECT_EQ(record->id, spec.id);
    EXPECT_EQ(record->client_id_numbering_type, spec.client_ids.numbering_type);
    EXPECT_EQ(record->client_name_numbering_type, spec.client_names.numbering_type);
    EXPECT_EQ(record->server_id_numbering_type, spec.server_ids.numbering_type);
    EXPECT_EQ(record->server_name_numbering_type, spec.server_names.numbering_type);
    EXPECT_EQ(record->client_enum_to_id, expected_ids(spec.client_ids));
    EXPECT_EQ(record->client_enum_to_name, expected_names(spec.client_names));
    EXPECT_EQ(record->server_enum_to_id, expected_ids(spec.server_ids));
    EXPECT_EQ(record->server_enum_to_name, expected_names(spec.server_names));
    // The cursor must stop exactly where the record ends. This is after every table, before any
    // trailing bytes.
    EXPECT_EQ(cursor.position(), bytes.size() - spec.trailing.size());
    // Checks the decoded map sizes against the spec's own entry counts, for the id tables together
    // and then the name tables together.
    EXPECT_EQ(record->client_enum_to_id.size() + record->server_enum_to_id.size(),
              spec.id_entry_count());
    EXPECT_EQ(record->client_enum_to_name.size() + record->server_enum_to_name.size(),
              spec.name_entry_count());
}

// A small record with something in every table.
DualDidMapperSpec small_spec() {
    // Each table is written as {numbering type, entries, nullopt}, with a different numbering type
    // per table so a field read from the wrong table shows up.
    DualDidMapperSpec spec;
    spec.id = 0x27000001;
    spec.client_ids = {1, {{1, 0x06000001}, {2, 0x06000002}}, std::nullopt};
    // The empty name checks a zero length prefix.
    spec.client_names = {2, {{1, "Ab"}, {2, ""}}, std::nullopt};
    spec.server_ids = {3, {{7, 0x0E000007}}, std::nullopt};
    // The 0x80 byte in "x\x80y" makes text decoding matter, since the expected name differs from
    // the raw bytes.
    spec.server_names = {4, {{7, "x\x80y"}}, std::nullopt};
    return spec;
}

TEST(DualDidMapper, MinimalRecordIsTwelveBytes) {
    // The smallest record has twelve bytes. First comes the id, little-endian (05 00 00 27 is
    // 0x27000005). Then each of the four tables has a one-byte numbering type followed by a
    // one-byte count of zero.
    const Bytes bytes = {0x05, 0x00, 0x00, 0x27, 0x01, 0x00, 0x02, 0x00, 0x01, 0x00, 0x02, 0x00};
    Cursor cursor{std::span<const std::uint8_t>(bytes)};
    auto record = DualDidMapper::read_le(cursor);
    ASSERT_TRUE(record.has_value()) << record.error().message();
    EXPECT_EQ(record->id, 0x27000005u);
    EXPECT_EQ(record->client_id_numbering_type, 1);
    EXPECT_EQ(record->client_name_numbering_type, 2);
    EXPECT_EQ(record->server_id_numbering_type, 1);
    EXPECT_EQ(record->server_name_numbering_type, 2);
    EXPECT_TRUE(record->client_enum_to_id.empty());
    EXPECT_TRUE(record->client_enum_to_name.empty());
    EXPECT_TRUE(record->server_enum_to_id.empty());
    EXPECT_TRUE(record->server_enum_to_name.empty());
    // All twelve bytes are consumed; none are left over.
    EXPECT_EQ(cursor.position(), 12u);
}

// Runs all nine pairings of count encoding and length encoding. The decoded content must be the
// same whichever integer form the encoder used.
TEST(DualDidMapper, EncodedRecordsInEveryIntegerForm) {
    const IntForm forms[] = {IntForm::Minimal, IntForm::Two, IntForm::Four};
    for (IntForm count_form : forms) {
        for (IntForm length_form : forms) {
            SCOPED_TRACE(testing::Message() << "count form " << static_cast<int>(count_form)
                                            << ", length form " << static_cast<int>(length_form));
            DualDidMapperSpec spec = small_spec();
            spec.count_form = count_form;
            spec.length_form = length_form;
            expect_decodes_to(spec);
        }
    }
}

TEST(DualDidMapper, LargeTablesAndLongNames) {
    DualDidMapperSpec spec;
    spec.id = 0x2700ABCD;
    // Gives 300 client ids with key i and value ~i, so the values span the high end of the 32-bit
    // range.
    for (std::uint32_t i = 0; i < 300; ++i)
        spec.client_ids.entries.emplace_back(i, ~i);
    for (std::uint32_t i = 0; i < 200; ++i) {
        // Every fifth name is 200 bytes long, and the others are i bytes long. This mixes short
        // lengths with ones that need more than a single-byte prefix.
        spec.server_names.entries.emplace_back(i * 7, std::string(i % 5 == 0 ? 200 : i, 'n'));
    }
    // 0x4000 is one more than a 14-bit field can hold. The key 0xFFFFFFFF is the largest possible
    // key.
    spec.server_names.entries.emplace_back(0xFFFFFFFF, std::string(0x4000, 'z'));  // 4-byte length
    expect_decodes_to(spec);
}

// Runs the generic round-trip first. Then it spells out the resulting maps by hand, so the check
// doesn't rest only on expected_ids and expected_names.
TEST(DualDidMapper, LaterDuplicateKeysWin) {
    DualDidMapperSpec spec;
    spec.id = 0x27000002;
    spec.client_ids.entries = {{5, 10}, {5, 20}};
    spec.client_names.entries = {{9, "first"}, {3, "other"}, {9, "second"}};
    spec.server_ids.entries = {{1, 1}, {2, 2}, {1, 3}, {2, 4}, {1, 5}};
    spec.server_names.entries = {{4, "a"}, {4, ""}};
    expect_decodes_to(spec);

    const Bytes bytes = encode_dual_did_mapper(spec);
    Cursor cursor{std::span<const std::uint8_t>(bytes)};
    auto record = DualDidMapper::read_le(cursor);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->client_enum_to_id, (IdMap{{5, 20}}));
    EXPECT_EQ(record->client_enum_to_name, (NameMap{{9, "second"}, {3, "other"}}));
    // Key 1 is written three times and key 2 twice, so the last values win: 1 maps to 5 and 2 maps
    // to 4.
    EXPECT_EQ(record->server_enum_to_id, (IdMap{{1, 5}, {2, 4}}));
    // An empty name later in the table replaces a non-empty one; it is not skipped.
    EXPECT_EQ(record->server_enum_to_name, (NameMap{{4, ""}}));
}

TEST(DualDidMapper, ManyGeneratedRecordsRoundTrip) {
    // The xorshift generator runs from a fixed seed, so all 200 records are the same on every run
    // and a failure can be reproduced. The seed must be non-zero, because a zero state would stay
    // zero.
    std::uint32_t x = 0x2545F491;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    const IntForm forms[] = {IntForm::Minimal, IntForm::Two, IntForm::Four};
    for (int n = 0; n < 200; ++n) {
        DualDidMapperSpec spec;
        // Keeps the top byte at 0x27 and randomises the low 24 bits.
        spec.id = 0x27000000 | (next() & 0xFFFFFF);
        spec.count_form = forms[next() % 3];
        spec.length_form = forms[next() % 3];
        auto fill_ids = [&](quarnel_dat::testkit::IdTableSpec& table) {
            table.numbering_type = static_cast<std::uint8_t>(next());
            // Each table gets 0 to 19 entries. Keys drawn mod 16 make repeated keys common, which
            // exercises the overwrite rule.
            for (std::uint32_t i = next() % 20; i > 0; --i) {
                table.entries.emplace_back(next() % 16, next());  // small keys repeat
            }
        };
        auto fill_names = [&](quarnel_dat::testkit::NameTableSpec& table) {
            table.numbering_type = static_cast<std::uint8_t>(next());
            for (std::uint32_t i = next() % 20; i > 0; --i) {
                // Names are 0 to 11 bytes long. They may hold any byte, including NUL and bytes
                // above 0x7F.
                std::string name(next() % 12, '\0');
                for (char& c : name)
                    c = static_cast<char>(next());  // any byte at all
                table.entries.emplace_back(next() % 16, std::move(name));
            }
        };
        fill_ids(spec.client_ids);
        fill_names(spec.client_names);
        fill_ids(spec.server_ids);
        fill_names(spec.server_names);
        // About half the records get 1 to 5 trailing 0xEE bytes. The position check requires the
        // decoder to leave them unread.
        if (next() % 2)
            spec.trailing.assign(next() % 5 + 1, 0xEE);
        SCOPED_TRACE(n);
        expect_decodes_to(spec);
        // An ASSERT inside expect_decodes_to only returns from that helper. This check stops the
        // loop after the first fatal failure instead of piling up 200 reports.
        if (testing::Test::HasFatalFailure())
            return;
    }
}

TEST(DualDidMapper, TrailingBytesAreLeftUnread) {
    DualDidMapperSpec spec = small_spec();
    // Encodes once without trailing bytes to learn where the record ends.
    const std::size_t record_size = encode_dual_did_mapper(spec).size();
    spec.trailing = {0x00, 0xFF, 0x27};
    const Bytes bytes = encode_dual_did_mapper(spec);
    ASSERT_EQ(bytes.size(), record_size + 3);
    Cursor cursor{std::span<const std::uint8_t>(bytes)};
    auto record = DualDidMapper::read_le(cursor);
    ASSERT_TRUE(record.has_value()) << record.error().message();
    // The decoder stops at the end of the record; the three extra bytes stay unread.
    EXPECT_EQ(cursor.position(), record_size);
}

TEST(DualDidMapper, TruncationAtEveryByteFails) {
    // Cuts two encodings: the default forms, and four-byte counts with two-byte lengths. The cut
    // points therefore land inside multi-byte integers of both kinds.
    for (const Bytes& full : {encode_dual_did_mapper(small_spec()), [] {
                                  DualDidMapperSpec spec = small_spec();
                                  spec.count_form = IntForm::Four;
                                  spec.length_form = IntForm::Two;
                                  return encode_dual_did_mapper(spec);
                              }()}) {
        // Tries every proper prefix, from zero bytes up to one byte short. Each must fail with the
        // short-read message rather than decode a partial record.
        for (std::size_t length = 0; length < full.size(); ++length) {
            const std::span<const std::uint8_t> prefix(full.data(), length);
            Cursor cursor{prefix};
            auto record = DualDidMapper::read_le(cursor);
            ASSERT_FALSE(record.has_value()) << "cut at " << length;
            EXPECT_EQ(record.error().message(), kShortRead) << "cut at " << length;
        }
        Cursor cursor{std::span<const std::uint8_t>(full)};
        // The uncut input decodes, so each failure above is caused by the cut alone.
        EXPECT_TRUE(DualDidMapper::read_le(cursor).has_value());
    }
}

TEST(ReadPstringByte, Table) {
    struct Case {
        const char* what;
        Bytes bytes;
        // For short-read cases, consumed is not checked.
        std::optional<std::string> expected;  // nullopt: a short read
        std::size_t consumed;
    };
    const Case cases[] = {
        {"windows-1252",
         {0x03, 0x41, 0x80, 0x42},
         "A\xE2\x82\xAC"
         "B",
         4},
        {"empty", {0x00, 0x41}, "", 1},
        {"two-byte length", {0x80, 0x01, 0x7A, 0x41}, "z", 3},
        {"four-byte length", {0xC0, 0x00, 0x02, 0x00, 0x6F, 0x6B}, "ok", 6},
        {"UTF-8 mark", {0x04, 0xEF, 0xBB, 0xBF, 0x41}, "A", 5},
        {"UTF-16LE odd byte", {0x03, 0xFF, 0xFE, 0x41}, "\xEF\xBF\xBD", 4},
        {"UTF-16BE", {0x04, 0xFE, 0xFF, 0x00, 0x41}, "A", 5},
        {"no length", {}, std::nullopt, 0},
        {"cut length", {0x80}, std::nullopt, 0},
        {"cut text", {0x03, 0x41, 0x42}, std::nullopt, 0},
    };
    // Runs each case against a fresh cursor over that case's bytes.
    for (const Case& c : cases) {
        Cursor cursor{std::span<const std::uint8_t>(c.bytes)};
        auto text = read_pstring_byte(cursor);
        if (c.expected) {
            ASSERT_TRUE(text.has_value()) << c.what;
            EXPECT_EQ(*text, *c.expected) << c.what;
            EXPECT_EQ(cursor.position(), c.consumed) << c.what;
        } else {
            ASSERT_FALSE(text.has_value()) << c.what;
            EXPECT_EQ(text.error().message(), kShortRead) << c.what;
        }
    }
}

// Records whose counts or lengths promise far more than the bytes hold.
TEST(DualDidMapper, HugeDeclaredSizesFailWithoutLargeAllocations) {
    struct Case {
        const char* what;
        Bytes bytes;
    };
    // Every case starts with a 4-byte id. Each table then has a one-byte numbering type and a
    // compressed count, as in the twelve-byte record.
    auto record_start = [](Bytes& out) { put_u32_le(out, 0x27000001); };
    std::vector<Case> cases;
    {
        Bytes b;
        record_start(b);
        put_u8(b, 0);
        // Declares about 2^30 id entries when none follow.
        put_compressed_u32(b, 0x3FFFFFFF);
        cases.push_back({"client id count, no entries", b});
    }
    {
        Bytes b;
        record_start(b);
        put_u8(b, 0);
        put_compressed_u32(b, 0x3FFFFFFF);
        // This case has real entries before the data runs out. A decoder that grows its map entry
        // by entry must still fail on the short read without having reserved for the declared
        // count.
        for (std::uint32_t i = 0; i < 512; ++i) {  // 4 KiB of genuine entries
            put_u32_le(b, i);
            put_u32_le(b, i);
        }
        cases.push_back({"client id count, some entries", b});
    }
    {
        Bytes b;
        record_start(b);
        put_u8(b, 0);
        put_compressed_u32(b, 0);
        put_u8(b, 0);
        // The client id table is empty, and then the name table declares a huge count. After it
        // comes one real entry with key 1 and name "a".
        put_compressed_u32(b, 0x3FFFFFFF);
        put_u32_le(b, 1);
        put_compressed_u32(b, 1);
        b.push_back('a');
        cases.push_back({"client name count", b});
    }
    {
        Bytes b;
        record_start(b);
        for (int table = 0; table < 3; ++table) {
            put_u8(b, 0);
            put_compressed_u32(b, 0);
        }
        put_u8(b, 0);
        put_compressed_u32(b, 1);
        put_u32_le(b, 1);
        // Three tables are empty, then one server name declares a length near 2^30 while only 100
        // bytes follow.
        put_compressed_u32(b, 0x3FFFFFFF);
        b.insert(b.end(), 100, 'a');
        cases.push_back({"server name length", b});
    }
    {
        Bytes b;
        record_start(b);
        for (int table = 0; table < 2; ++table) {
            put_u8(b, 0);
            put_compressed_u32(b, 0);
        }
        put_u8(b, 0);
        // The huge count uses the four-byte form, so the count itself is read whole and only the
        // entries are missing.
        put_compressed_u32(b, 0x3FFFFFFF, IntForm::Four);
        cases.push_back({"server id count", b});
    }
    for (const Case& c : cases) {
        Cursor cursor{std::span<const std::uint8_t>(c.bytes)};
        // largest is captured inside the watch's scope, before the watch ends and before the
        // ASSERT can leave the test.
        std::size_t largest = 0;
        {
            const quarnel_test::AllocationWatch allocations;
            auto record = DualDidMapper::read_le(cursor);
            largest = allocations.largest();
            ASSERT_FALSE(record.has_value()) << c.what;
            EXPECT_EQ(record.error().message(), kShortRead) << c.what;
        }
        // Bounded by the input: a few times its size at most, never by the count.
        EXPECT_LE(largest, 16 * c.bytes.size() + 4096) << c.what;
    }
}

}  // namespace
