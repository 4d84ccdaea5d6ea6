// The archive's length: what bounds the sizes a directory and its entries may
// declare. This program puts its own fstat and lseek in front of the real
// ones, so that an ordinary file can pass for a block device (the system
// records no size; seeking to the end finds it), a character device (no
// size, nowhere to seek) or a pipe (cannot seek), or can show a length that
// is out of date, as for a file that grew after it was opened.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <quarnel_dat/database.hpp>
#include <quarnel_dat/file.hpp>
#include <quarnel_dat/testkit/archive_builder.hpp>
#include <quarnel_dat/testkit/broken_archives.hpp>
#include <quarnel_dat/testkit/temp_dir.hpp>

namespace {

enum class Guise : int {
    None,             ///< the file as it is
    BlockDevice,      ///< no recorded size; seeking to the end works
    CharacterDevice,  ///< no recorded size; seeking to the end lands at 0
    Pipe,             ///< no recorded size; no seeking at all
    StaleLength,      ///< a regular file whose first fstat shows `stale_length`
};

// The file (by device and inode) that takes on a guise, and what it does.
struct Pretence {
    std::atomic<Guise> guise{Guise::None};
    std::atomic<dev_t> device{0};
    std::atomic<ino_t> inode{0};
    std::atomic<off_t> stale_length{0};
    std::atomic<unsigned> fstats{0};  ///< fstat calls on the file
};
Pretence pretence;

template <typename Fn>
Fn next_symbol(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

int real_fstat(int fd, struct stat* info) {
    static const auto real = next_symbol<int (*)(int, struct stat*)>("fstat");
    return real(fd, info);
}

// The guise of the file that `info` describes.
Guise guise_of(const struct stat& info) {
    const Guise guise = pretence.guise.load();
    if (guise == Guise::None || info.st_dev != pretence.device.load() ||
        info.st_ino != pretence.inode.load())
        return Guise::None;
    return guise;
}

int pretend_fstat(int fd, struct stat* info) {
    if (real_fstat(fd, info) != 0)
        return -1;
    const Guise guise = guise_of(*info);
    if (guise == Guise::None)
        return 0;
    const unsigned call = ++pretence.fstats;
    const auto set_type = [&](mode_t type) {
        info->st_mode = (info->st_mode & ~static_cast<mode_t>(S_IFMT)) | type;
        info->st_size = 0;
    };
    switch (guise) {
        case Guise::BlockDevice:
            set_type(S_IFBLK);
            break;
        case Guise::CharacterDevice:
            set_type(S_IFCHR);
            break;
        case Guise::Pipe:
            set_type(S_IFIFO);
            break;
        case Guise::StaleLength:
            if (call == 1)
                info->st_size = pretence.stale_length.load();
            break;
        case Guise::None:
            break;
    }
    return 0;
}

off_t pretend_lseek(int fd, off_t offset, int whence) {
    static const auto real = next_symbol<off_t (*)(int, off_t, int)>("lseek");
    struct stat info {};
    const Guise guise = real_fstat(fd, &info) == 0 ? guise_of(info) : Guise::None;
    if (guise == Guise::Pipe) {
        errno = ESPIPE;
        return -1;
    }
    if (guise == Guise::CharacterDevice && whence == SEEK_END)
        return 0;
    return real(fd, offset, whence);
}

}  // namespace

extern "C" int fstat(int fd, struct stat* info) noexcept {
    return pretend_fstat(fd, info);
}
extern "C" int fstat64(int fd, struct stat64* info) noexcept {
    static_assert(sizeof(struct stat64) == sizeof(struct stat));
    return pretend_fstat(fd, reinterpret_cast<struct stat*>(info));
}
extern "C" off_t lseek(int fd, off_t offset, int whence) noexcept {
    return pretend_lseek(fd, offset, whence);
}
extern "C" off64_t lseek64(int fd, off64_t offset, int whence) noexcept {
    static_assert(sizeof(off64_t) == sizeof(off_t));
    return pretend_lseek(fd, offset, whence);
}

namespace {

using Bytes = std::vector<std::uint8_t>;
using quarnel_dat::DatDatabase;
using quarnel_dat::DatError;
using quarnel_dat::DatFileEntry;
using quarnel_dat::File;
using quarnel_dat::testkit::ArchiveBuilder;
using quarnel_dat::testkit::NodeSpec;
using quarnel_dat::testkit::TempDir;
namespace testkit = quarnel_dat::testkit;

// The file at `path` takes on `guise` for the life of the value.
class GuiseScope {
  public:
    GuiseScope(const std::filesystem::path& path, Guise guise, off_t stale_length = 0) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0);
        pretence.device = info.st_dev;
        pretence.inode = info.st_ino;
        pretence.stale_length = stale_length;
        pretence.fstats = 0;
        pretence.guise = guise;
    }
    ~GuiseScope() { pretence.guise = Guise::None; }
    GuiseScope(const GuiseScope&) = delete;
    GuiseScope& operator=(const GuiseScope&) = delete;
};

// Every file of the archive, read back: its bytes, or its error.
std::vector<std::string> read_everything(const DatDatabase& db) {
    std::vector<std::string> out;
    for (const DatFileEntry& entry : db.files) {
        auto bytes = db.get_file(entry.id);
        out.push_back(bytes ? std::string(bytes->begin(), bytes->end())
                            : "error: " + bytes.error().debug());
    }
    return out;
}

// A block device records no size: the length is where its end lies, so an
// archive on one opens and reads as the same archive in a file does.
TEST(ArchiveLengthTest, BlockDeviceTakesItsLengthFromItsEnd) {
    TempDir dir;
    const auto path = testkit::sample_archive().write(dir / "device.dat");
    auto plain = DatDatabase::open(path);
    ASSERT_TRUE(plain) << plain.error().message();

    GuiseScope scope(path, Guise::BlockDevice);
    auto file = File::open_read_only(path);
    ASSERT_TRUE(file);
    ASSERT_EQ(::lseek(static_cast<int>(file->native_handle()), 123, SEEK_SET), 123);
    const auto length = file->length();
    ASSERT_TRUE(length) << length.error().message();
    EXPECT_EQ(*length, std::filesystem::file_size(path));
    EXPECT_EQ(::lseek(static_cast<int>(file->native_handle()), 0, SEEK_CUR),
              123);  // the position is kept

    auto db = DatDatabase::open(path);
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_TRUE(std::ranges::equal(db->files, plain->files));
    EXPECT_EQ(db->files.size(), testkit::sample_archive_ids().size());
    EXPECT_EQ(read_everything(*db), read_everything(*plain));
}

// What cannot tell its length stays at length 0, as before: a directory
// cannot be read from it, an archive without one still opens, and what
// cannot seek fails to open.
TEST(ArchiveLengthTest, DevicesWithoutALengthKeepLengthZero) {
    TempDir dir;
    const auto with_directory = testkit::sample_archive().write(dir / "directory.dat");
    const auto without = ArchiveBuilder().write(dir / "no_directory.dat");
    {
        GuiseScope scope(with_directory, Guise::CharacterDevice);
        auto db = DatDatabase::open(with_directory);
        ASSERT_FALSE(db);
        EXPECT_EQ(db.error().message(), "IO error: failed to fill whole buffer");
    }
    {
        GuiseScope scope(without, Guise::CharacterDevice);
        auto db = DatDatabase::open(without);
        ASSERT_TRUE(db) << db.error().message();
        EXPECT_TRUE(db->files.empty());
    }
    {
        GuiseScope scope(without, Guise::Pipe);
        auto db = DatDatabase::open(without);
        ASSERT_FALSE(db);
        EXPECT_EQ(db.error().kind(), DatError::Kind::Io);
        EXPECT_EQ(db.error().message(), "IO error: Illegal seek");
    }
}

// A length taken at open that is out of date refuses nothing the file now
// holds: the current length is looked at once before a node or a payload is
// refused.
TEST(ArchiveLengthTest, AStaleLengthIsCheckedOnceBeforeRefusing) {
    TempDir dir;
    const auto path = testkit::sample_archive().write(dir / "stale.dat");
    auto plain = DatDatabase::open(path);
    ASSERT_TRUE(plain) << plain.error().message();

    // At open the file seems to end inside the header's block.
    GuiseScope scope(path, Guise::StaleLength, 1000);
    auto db = DatDatabase::open(path);
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_TRUE(std::ranges::equal(db->files, plain->files));
    EXPECT_EQ(read_everything(*db), read_everything(*plain));
}

// A file that grows after it was opened: an entry whose payload lay past the
// end at open time reads once the bytes are there; a size the file still
// cannot hold costs one look at its length, and nothing is allocated for it.
TEST(ArchiveLengthTest, AGrownFileStillReads) {
    TempDir dir;
    ArchiveBuilder builder;
    const Bytes later(12000, 'g');  // longer than the whole file at open
    NodeSpec root;
    root.entries.push_back({0, 0x06000001, 0, static_cast<std::uint32_t>(later.size()), 0, 0});
    root.entries.push_back({0, 0x06000002, 0, 0xFFFFFFF0U, 0, 0});
    const std::uint32_t node = builder.add_node(root);
    builder.set_root(node);
    builder.add_raw(Bytes(4096, 0));
    // Both payloads start where the file ends for now.
    const auto length = static_cast<std::uint32_t>(builder.build().size());
    const std::uint8_t at_end[4] = {
        static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
        static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
    builder.patch_payload(node, 252 + 8, at_end);
    builder.patch_payload(node, 252 + DatFileEntry::kSize + 8, at_end);
    const auto path = builder.write(dir / "grown.dat");
    ASSERT_EQ(std::filesystem::file_size(path), length);

    auto db = DatDatabase::open(path);
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_FALSE(db->get_file(0x06000001));

    {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        const char last_block[4] = {0, 0, 0, 0};  // next_address 0: every byte follows
        out.write(last_block, 4);
        out.write(reinterpret_cast<const char*>(later.data()),
                  static_cast<std::streamsize>(later.size()));
    }
    auto bytes = db->get_file(0x06000001);
    ASSERT_TRUE(bytes) << bytes.error().message();
    EXPECT_EQ(*bytes, later);

    // The guise only counts the looks here: the length shown is the real one.
    GuiseScope scope(path, Guise::StaleLength,
                     static_cast<off_t>(std::filesystem::file_size(path)));
    auto huge = db->get_file(0x06000002);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().message(), "IO error: failed to fill whole buffer");
    EXPECT_EQ(pretence.fstats.load(), 1U);
}

}  // namespace
