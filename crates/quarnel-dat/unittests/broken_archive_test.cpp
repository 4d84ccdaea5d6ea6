// Broken and hostile archives end in a DatError: never a crash, a hang or a
// runaway allocation. Every allocation of this program is watched, so a
// buffer sized from a hostile field fails the test even when it would
// succeed on a large machine.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <quarnel_dat/database.hpp>
#include <quarnel_dat/testkit/broken_archives.hpp>
#include <quarnel_dat/testkit/temp_dir.hpp>

#include "support/allocation_counter.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using quarnel_dat::DatDatabase;
using quarnel_dat::DatError;
using quarnel_dat::testkit::TempDir;
namespace testkit = quarnel_dat::testkit;

// No single buffer may grow past this while reading the small archives here.
constexpr std::size_t kAllocationCeiling = 16 * 1024 * 1024;

// Opens `path` and reads every file it lists; returns false only for a
// success that should not have happened. Any error must be a DatError.
void open_and_read_everything(const std::filesystem::path& path) {
    auto db = DatDatabase::open(path);
    if (!db) {
        EXPECT_FALSE(db.error().message().empty());
        return;
    }
    for (const auto& entry : db->files) {
        auto bytes = db->get_file(entry.id);
        if (!bytes) {
            EXPECT_FALSE(bytes.error().message().empty());
        }
    }
}

TEST(BrokenArchiveTest, EveryFixtureEndsInItsError) {
    TempDir dir;
    const auto fixtures = testkit::broken_archives();
    ASSERT_GE(fixtures.size(), 20U);
    for (const auto& fixture : fixtures) {
        SCOPED_TRACE(fixture.name);
        const quarnel_test::AllocationWatch allocations;
        const auto path = dir.write("broken.dat", fixture.bytes);
        auto db = DatDatabase::open(path);
        if (!fixture.file_id) {
            ASSERT_FALSE(db) << "opened";
            EXPECT_EQ(db.error().kind(), fixture.error) << db.error().debug();
            EXPECT_NE(db.error().message().find(fixture.message_part), std::string::npos)
                << db.error().message();
        } else {
            ASSERT_TRUE(db) << db.error().message();
            auto bytes = db->get_file(*fixture.file_id);
            ASSERT_FALSE(bytes) << "read";
            EXPECT_EQ(bytes.error().kind(), fixture.error) << bytes.error().debug();
            EXPECT_NE(bytes.error().message().find(fixture.message_part), std::string::npos)
                << bytes.error().message();
        }
        EXPECT_LT(allocations.largest(), kAllocationCeiling);
    }
}

TEST(BrokenArchiveTest, HeaderCutAtEveryByte) {
    TempDir dir;
    for (std::size_t length = 0; length < 400; ++length) {
        const auto path = dir.write("cut.dat", testkit::cut_archive(length));
        auto db = DatDatabase::open(path);
        ASSERT_FALSE(db) << length;
        ASSERT_EQ(db.error().kind(), DatError::Kind::BinRead) << length;
        const auto* bin_read = db.error().get_if<DatError::BinRead>();
        ASSERT_NE(bin_read, nullptr) << length;
        EXPECT_EQ(bin_read->error.contexts().size(), 1U);
    }
}

// The sample archive cut everywhere: the open fails, or it succeeds and each
// file either reads or fails, with a DatError every time.
TEST(BrokenArchiveTest, ArchiveCutAnywhere) {
    TempDir dir;
    for (const std::uint32_t block_size : {1024U, 256U}) {
        const Bytes whole = testkit::sample_archive(block_size).build();
        for (std::size_t length = 400; length <= whole.size(); length += 37) {
            SCOPED_TRACE(length);
            const quarnel_test::AllocationWatch allocations;
            open_and_read_everything(dir.write("cut.dat", std::span(whole).first(length)));
            EXPECT_LT(allocations.largest(), kAllocationCeiling);
        }
    }
}

// Random bytes overwritten anywhere in a well-formed archive, including the
// header, links and node fields.
TEST(BrokenArchiveTest, RandomCorruption) {
    TempDir dir;
    std::mt19937 random(77);
    for (const std::uint32_t block_size : {1024U, 256U}) {
        const Bytes whole = testkit::sample_archive(block_size).build();
        for (int round = 0; round < 300; ++round) {
            SCOPED_TRACE(round);
            Bytes bytes = whole;
            const int edits = 1 + static_cast<int>(random() % 8);
            for (int e = 0; e < edits; ++e) {
                // Aim at the header and at block starts (links) as often as at the rest.
                std::size_t at = random() % bytes.size();
                if (random() % 2 == 0)
                    at = (at / block_size) * block_size + random() % 8;
                if (random() % 4 == 0)
                    at = 320 + random() % 80;
                bytes[std::min(at, bytes.size() - 1)] = static_cast<std::uint8_t>(random());
            }
            const quarnel_test::AllocationWatch allocations;
            open_and_read_everything(dir.write("noise.dat", bytes));
            EXPECT_LT(allocations.largest(), kAllocationCeiling);
        }
    }
}

}  // namespace
