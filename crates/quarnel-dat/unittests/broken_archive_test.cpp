// Broken and hostile archives end in a DatError: never a crash, a hang or a
// runaway allocation. Every allocation of this program is watched, so a
// buffer sized from a hostile field fails the test even when it would
// succeed on a large machine.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <quarnel_dat/database.hpp>
#include <quarnel_dat/testkit/broken_archives.hpp>
#include <quarnel_dat/testkit/temp_dir.hpp>

#if defined(__SANITIZE_ADDRESS__)
#define QUARNEL_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUARNEL_UNDER_ASAN 1
#endif
#endif

namespace {
std::atomic<std::size_t> largest_allocation{0};
}  // namespace

#ifdef QUARNEL_UNDER_ASAN
// The sanitizer owns operator new; it refuses any single allocation above
// this size instead, which aborts the test.
extern "C" const char* __asan_default_options() {
    return "max_allocation_size_mb=64";
}
#else
namespace {
void* allocate(std::size_t size) {
    std::size_t seen = largest_allocation.load(std::memory_order_relaxed);
    while (size > seen && !largest_allocation.compare_exchange_weak(seen, size)) {
    }
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
#endif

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
        largest_allocation = 0;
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
        EXPECT_LT(largest_allocation.load(), kAllocationCeiling);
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
            open_and_read_everything(dir.write("cut.dat", std::span(whole).first(length)));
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
            largest_allocation = 0;
            open_and_read_everything(dir.write("noise.dat", bytes));
            EXPECT_LT(largest_allocation.load(), kAllocationCeiling);
        }
    }
}

}  // namespace
