// Reads that the operating system cuts short or interrupts. This program
// puts its own pread64, pread, preadv64, preadv and read in front of the
// real ones; while a
// test switches faults on, they hand back fewer bytes than asked for, fail
// with EINTR now and then, or fail with a given error, on regular files
// only. Everything the library reads must come out the same as without
// faults, and only an end of file may end a positioned read early.

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <quarnel_dat/database.hpp>
#include <quarnel_dat/testkit/broken_archives.hpp>
#include <quarnel_dat/testkit/temp_dir.hpp>

namespace {

// What the interposed calls do while `enabled` is set.
struct Faults {
    std::atomic<bool> enabled{false};
    /// Every call that is not interrupted returns at most this many bytes.
    std::atomic<std::size_t> max_bytes{SIZE_MAX};
    /// Every n-th call fails with EINTR before doing anything (0: never).
    std::atomic<unsigned> eintr_every{0};
    /// The first n calls fail with EINTR.
    std::atomic<unsigned> eintr_first{0};
    /// Fails every call with this errno once set (0: never).
    std::atomic<int> hard_error{0};

    std::atomic<unsigned> calls{0};
    std::atomic<unsigned> interrupted{0};
    std::atomic<unsigned> shortened{0};
};
Faults faults;

bool is_regular(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

// Decides the fate of one call: -1 with errno set to fail it, else the
// number of bytes it may move.
ssize_t inject(int fd, std::size_t& count) {
    if (!faults.enabled.load() || !is_regular(fd))
        return 0;
    const unsigned call = ++faults.calls;
    if (const int error = faults.hard_error.load(); error != 0) {
        errno = error;
        return -1;
    }
    if (const unsigned every = faults.eintr_every.load();
        call <= faults.eintr_first.load() || (every != 0 && call % every == 0)) {
        ++faults.interrupted;
        errno = EINTR;
        return -1;
    }
    if (count > faults.max_bytes.load()) {
        count = faults.max_bytes.load();
        ++faults.shortened;
    }
    return 0;
}

template <typename Fn>
Fn next_symbol(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset) {
    static const auto real = next_symbol<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
    if (inject(fd, count) < 0)
        return -1;
    return real(fd, buffer, count, offset);
}

extern "C" ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
    static const auto real = next_symbol<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    if (inject(fd, count) < 0)
        return -1;
    return real(fd, buffer, count, offset);
}

namespace {

// A scattered read cut to what `inject` allows: the leading buffers that fit.
template <typename Offset>
ssize_t scattered(const char* name, int fd, const iovec* vectors, int count, Offset offset) {
    using Real = ssize_t (*)(int, const iovec*, int, Offset);
    static const auto real = next_symbol<Real>(name);
    std::size_t total = 0;
    for (int i = 0; i < count; ++i)
        total += vectors[i].iov_len;
    std::size_t allowed = total;
    if (inject(fd, allowed) < 0)
        return -1;
    std::vector<iovec> cut;
    for (int i = 0; i < count && allowed > 0; ++i) {
        cut.push_back(vectors[i]);
        cut.back().iov_len = std::min(cut.back().iov_len, allowed);
        allowed -= cut.back().iov_len;
    }
    return real(fd, cut.data(), static_cast<int>(cut.size()), offset);
}

}  // namespace

extern "C" ssize_t preadv64(int fd, const iovec* vectors, int count, off64_t offset) {
    return scattered("preadv64", fd, vectors, count, offset);
}

extern "C" ssize_t preadv(int fd, const iovec* vectors, int count, off_t offset) {
    return scattered("preadv", fd, vectors, count, offset);
}

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
    static const auto real = next_symbol<ssize_t (*)(int, void*, size_t)>("read");
    if (inject(fd, count) < 0)
        return -1;
    return real(fd, buffer, count);
}

namespace {

using Bytes = std::vector<std::uint8_t>;
using quarnel_dat::DatDatabase;
using quarnel_dat::File;
using quarnel_dat::IoError;
using quarnel_dat::testkit::TempDir;
namespace testkit = quarnel_dat::testkit;
namespace utils = quarnel_dat::utils;

// Faults on for the life of the value, with counters reset.
class FaultScope {
  public:
    FaultScope(std::size_t max_bytes, unsigned eintr_every, int hard_error = 0) {
        faults.max_bytes = max_bytes;
        faults.eintr_every = eintr_every;
        faults.hard_error = hard_error;
        faults.eintr_first = 0;
        faults.calls = 0;
        faults.interrupted = 0;
        faults.shortened = 0;
        faults.enabled = true;
    }
    ~FaultScope() { faults.enabled = false; }
    FaultScope(const FaultScope&) = delete;
    FaultScope& operator=(const FaultScope&) = delete;
};

struct Pattern {
    const char* name;
    std::size_t max_bytes;
    unsigned eintr_every;
};
constexpr Pattern kPatterns[] = {
    {"one byte a call", 1, 0},
    {"seven bytes a call", 7, 0},
    {"every other call interrupted", SIZE_MAX, 2},
    {"three bytes a call, every third interrupted", 3, 3},
};

Bytes numbered_bytes(std::size_t length) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 131 + i / 256);
    return bytes;
}

File open_file(const std::filesystem::path& path) {
    auto file = File::open_read_only(path);
    EXPECT_TRUE(file) << file.error().message();
    return std::move(file).value();
}

// Short counts and EINTR are absorbed: the bytes are those of the file, and
// every interrupted call was simply made again.
TEST(IoFaultTest, ShortAndInterruptedReadsFillTheBuffer) {
    TempDir dir;
    const Bytes content = numbered_bytes(10000);
    const File file = open_file(dir.write("data.bin", content));
    std::mt19937 random(3);
    for (const Pattern& pattern : kPatterns) {
        SCOPED_TRACE(pattern.name);
        for (int round = 0; round < 40; ++round) {
            const std::size_t offset = random() % content.size();
            const std::size_t length = random() % (content.size() - offset + 1);
            Bytes buffer(length, 0xEE);
            FaultScope scope(pattern.max_bytes, pattern.eintr_every);
            const auto result = utils::read_exact_at_compat(file, buffer, offset);
            ASSERT_TRUE(result) << result.error().message();
            ASSERT_EQ(buffer,
                      Bytes(content.begin() + static_cast<std::ptrdiff_t>(offset),
                            content.begin() + static_cast<std::ptrdiff_t>(offset + length)));
            // One call per slice of at most max_bytes, plus the interrupted ones.
            const unsigned served = faults.calls - faults.interrupted;
            if (length == 0) {
                EXPECT_EQ(faults.calls.load(), 0U);
            } else if (pattern.max_bytes != SIZE_MAX) {
                EXPECT_EQ(served, (length + pattern.max_bytes - 1) / pattern.max_bytes);
            } else {
                EXPECT_EQ(served, 1U);
            }
        }
    }
}

// A call interrupted many times over is still retried until it gets through.
TEST(IoFaultTest, RetriesEveryInterruptedCall) {
    TempDir dir;
    const Bytes content = numbered_bytes(64);
    const File file = open_file(dir.write("data.bin", content));
    Bytes buffer(64);
    FaultScope scope(8, 0);
    faults.eintr_first = 100;
    const auto result = utils::read_exact_at_compat(file, buffer, 0);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(buffer, content);
    EXPECT_EQ(faults.interrupted.load(), 100U);
    EXPECT_EQ(faults.calls.load(), 100U + 64 / 8);
}

// An end of file before the buffer is full fails with exactly this text,
// after every byte the file has, whatever the pattern of short reads; an
// empty buffer succeeds without a call even past the end.
TEST(IoFaultTest, EndOfFileMidReadFailsToFillTheBuffer) {
    TempDir dir;
    const Bytes content = numbered_bytes(1000);
    const File file = open_file(dir.write("data.bin", content));
    for (const Pattern& pattern : kPatterns) {
        SCOPED_TRACE(pattern.name);
        for (const auto& [offset, length] : std::vector<std::pair<std::size_t, std::size_t>>{
                 {990, 11}, {0, 1001}, {1000, 1}, {5000, 4}, {999, 64}}) {
            Bytes buffer(length);
            FaultScope scope(pattern.max_bytes, pattern.eintr_every);
            const auto result = utils::read_exact_at_compat(file, buffer, offset);
            ASSERT_FALSE(result) << offset << "+" << length;
            EXPECT_EQ(result.error().kind(), IoError::Kind::UnexpectedEof);
            EXPECT_EQ(result.error().message(), "failed to fill whole buffer");
        }
        FaultScope scope(pattern.max_bytes, pattern.eintr_every);
        Bytes empty;
        EXPECT_TRUE(utils::read_exact_at_compat(file, empty, 1u << 30));
        EXPECT_EQ(faults.calls.load(), 0U);
    }
}

// Any other error of the system ends the read at once with that error.
TEST(IoFaultTest, OtherErrorsAreReportedNotRetried) {
    TempDir dir;
    const File file = open_file(dir.write("data.bin", numbered_bytes(100)));
    for (const int error : {EIO, EBADF, EINVAL}) {
        SCOPED_TRACE(error);
        Bytes buffer(50);
        FaultScope scope(SIZE_MAX, 0, error);
        const auto result = utils::read_exact_at_compat(file, buffer, 10);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), IoError::Kind::Os);
        EXPECT_EQ(result.error().raw_os_error(), error);
        EXPECT_EQ(faults.calls.load(), 1U);
    }
}

// What a whole archive yields: the open's error, or its header and every
// file's bytes (or error).
struct ArchiveView {
    std::string open_error;
    quarnel_dat::DatHeader header;
    std::unordered_map<std::uint32_t, std::string> files;  // bytes, or "error: ..."

    friend bool operator==(const ArchiveView&, const ArchiveView&) = default;
};

ArchiveView view_archive(const std::filesystem::path& path, bool memory_map) {
    ArchiveView view;
    quarnel_dat::OpenOptions options;
    options.memory_map = memory_map;
    auto db = DatDatabase::open(path, options);
    if (!db) {
        view.open_error = db.error().debug();
        return view;
    }
    view.header = db->header;
    for (const auto& entry : db->files) {
        auto bytes = db->get_file(entry.id);
        view.files[entry.id] =
            bytes ? std::string(bytes->begin(), bytes->end()) : "error: " + bytes.error().debug();
    }
    return view;
}

// Opening and reading whole archives, intact or broken, under every fault
// pattern gives exactly what it gives without faults, read through a mapping
// or not.
TEST(IoFaultTest, WholeArchivesReadTheSameUnderFaults) {
    TempDir dir;
    std::vector<std::pair<std::string, Bytes>> archives;
    archives.emplace_back("sample, 1024-byte blocks", testkit::sample_archive(1024).build());
    archives.emplace_back("sample, 256-byte blocks", testkit::sample_archive(256).build());
    archives.emplace_back("cut inside the directory", testkit::cut_archive(1500));
    archives.emplace_back("cut inside the header", testkit::cut_archive(350));
    for (auto& broken : testkit::broken_archives()) {
        if (broken.file_id)
            archives.emplace_back(broken.name, std::move(broken.bytes));
    }
    for (const auto& [name, bytes] : archives) {
        SCOPED_TRACE(name);
        const auto path = dir.write("archive.dat", bytes);
        const ArchiveView expected = view_archive(path, true);
        if (name.starts_with("sample")) {
            ASSERT_EQ(expected.open_error, "");
            ASSERT_EQ(expected.files.size(), testkit::sample_archive_ids().size());
        }
        for (const Pattern& pattern : kPatterns) {
            SCOPED_TRACE(pattern.name);
            for (const bool memory_map : {false, true}) {
                FaultScope scope(pattern.max_bytes, pattern.eintr_every);
                EXPECT_TRUE(view_archive(path, memory_map) == expected) << memory_map;
                EXPECT_GT(faults.calls.load(), 0U);
            }
        }
    }
}

}  // namespace
