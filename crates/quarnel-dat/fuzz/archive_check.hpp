#pragma once

// Shared by the archive fuzz targets: an in-memory file to open the archive
// from, and the check that compares what the library reads out of an archive
// image with what the plain, one-read-at-a-time algorithms read out of the
// same bytes. The plain model makes the library's own choices where the
// format leaves them open: a size larger than the file fails as an early end
// of file (only a cycling chain could gather more), a block size below 5 or a
// block with no 32-bit offset for its data part is corruption, and a
// directory node reached twice is corruption.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <quarnel_dat/database.hpp>
#include <quarnel_dat/testkit/compressor.hpp>

namespace quarnel_fuzz {

using quarnel_dat::DatError;
using quarnel_dat::DatFileEntry;
using quarnel_dat::DatHeader;
using quarnel_dat::DatKind;
using Bytes = std::vector<std::uint8_t>;
using Entries = std::unordered_map<std::uint32_t, DatFileEntry>;

[[noreturn]] inline void fail(const char* what, std::uint64_t detail = 0) {
    std::fprintf(stderr, "archive check failed: %s (%llu)\n", what,
                 static_cast<unsigned long long>(detail));
    std::abort();
}

inline void require(bool condition, const char* what, std::uint64_t detail = 0) {
    if (!condition)
        fail(what, detail);
}

/// One file for the whole process, rewritten for every input: an anonymous
/// in-memory file opened through /proc, so nothing is left behind when the
/// fuzzer stops on a finding.
class ScratchFile {
  public:
    ScratchFile() {
        fd_ = ::memfd_create("quarnel-fuzz-archive", MFD_CLOEXEC);
        if (fd_ < 0)
            fail("memfd_create", static_cast<std::uint64_t>(errno));
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    ~ScratchFile() { ::close(fd_); }

    const std::filesystem::path& write(std::span<const std::uint8_t> bytes) {
        require(::ftruncate(fd_, 0) == 0, "ftruncate");
        std::size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t n = ::pwrite(fd_, bytes.data() + written, bytes.size() - written,
                                       static_cast<off_t>(written));
            require(n > 0, "pwrite");
            written += static_cast<std::size_t>(n);
        }
        return path_;
    }

  private:
    int fd_ = -1;
    std::filesystem::path path_;
};

inline std::uint32_t load_u32(std::span<const std::uint8_t> image, std::uint64_t at) {
    return static_cast<std::uint32_t>(image[at]) |
           (static_cast<std::uint32_t>(image[at + 1]) << 8) |
           (static_cast<std::uint32_t>(image[at + 2]) << 16) |
           (static_cast<std::uint32_t>(image[at + 3]) << 24);
}

/// A failure of the plain model: the error kind the library must report, and
/// text its message must contain.
struct PlainError {
    DatError::Kind kind;
    std::string message_part;

    static PlainError eof() {
        return {DatError::Kind::Io, "IO error: failed to fill whole buffer"};
    }
    static PlainError overfull_node() {
        return {DatError::Kind::BinRead, "While parsing field 'bit_flags' in DatFileEntry"};
    }
    static PlainError corruption(std::string part) {
        return {DatError::Kind::Corruption, "Corruption detected: " + std::move(part)};
    }
};

template <class T>
using Outcome = std::variant<T, PlainError>;

/// The reading algorithms written plainly over the image in memory.
class PlainArchive {
  public:
    explicit PlainArchive(std::span<const std::uint8_t> image) : image_(image) {}

    std::optional<DatHeader> header() const {
        if (image_.size() < DatHeader::kFileOffset + DatHeader::kSize)
            return std::nullopt;
        const std::uint64_t at = DatHeader::kFileOffset;
        DatHeader h;
        std::uint32_t* const leading[] = {
            &h.magic,     &h.block_size, &h.file_size,     &h.dataset,        &h.subset,
            &h.free_head, &h.free_tail,  &h.free_count,    &h.root_offset,    &h.new_lru,
            &h.old_lru,   &h.use_lru,    &h.master_map_id, &h.engine_version, &h.game_version};
        for (std::size_t i = 0; i < 15; ++i)
            *leading[i] = load_u32(image_, at + 4 * i);
        h.version_string.assign(image_.begin() + static_cast<std::ptrdiff_t>(at + 60),
                                image_.begin() + static_cast<std::ptrdiff_t>(at + 76));
        h.version_minor = load_u32(image_, at + 76);
        return h;
    }

    /// The header field that a file of `size` bytes cuts short.
    static std::string cut_header_field(std::size_t size) {
        static const char* const kLeading[] = {
            "magic",     "block_size", "file_size",     "dataset",        "subset",
            "free_head", "free_tail",  "free_count",    "root_offset",    "new_lru",
            "old_lru",   "use_lru",    "master_map_id", "engine_version", "game_version"};
        const std::size_t have = size > DatHeader::kFileOffset ? size - DatHeader::kFileOffset : 0;
        if (have < 60)
            return kLeading[have / 4];
        return have < 76 ? "version_string" : "version_minor";
    }

    static DatKind kind_of(const DatHeader& h) {
        if (h.magic != 0x5442)
            return DatKind::Unknown;
        if (h.block_size == 1024 && h.dataset == 1)
            return DatKind::Portal;
        if (h.block_size == 256 && h.dataset == 2)
            return DatKind::Cell;
        return DatKind::Local;
    }

    /// Two reads per block: its next_address, then its data part.
    Outcome<Bytes> read_chain(std::uint32_t block_size, std::uint32_t offset,
                              std::uint32_t size) const {
        if (size == 0)
            return Bytes{};
        if (size > image_.size())
            return PlainError::eof();
        Bytes buffer(size);
        std::size_t buffer_offset = 0;
        std::size_t remaining = size;
        std::uint64_t current = offset;
        while (remaining > 0) {
            if (!fits(current, 4))
                return PlainError::eof();
            const std::uint32_t next = load_u32(image_, current);
            if (current > 0xFFFFFFFBU) {
                return PlainError::corruption("block at offset " + std::to_string(current) +
                                              " has no 32-bit offset");
            }
            const std::uint64_t data = current + 4;
            // The last block carries everything left, even more than a block holds.
            std::size_t take = remaining;
            if (next != 0) {
                if (block_size < 5) {
                    return PlainError::corruption("block size " + std::to_string(block_size) +
                                                  " leaves no room");
                }
                take = std::min<std::size_t>(remaining, block_size - 4);
            }
            if (!fits(data, take))
                return PlainError::eof();
            std::copy_n(image_.begin() + static_cast<std::ptrdiff_t>(data), take,
                        buffer.begin() + static_cast<std::ptrdiff_t>(buffer_offset));
            buffer_offset += take;
            remaining -= take;
            current = next;
        }
        return buffer;
    }

    /// Pre-order, lowest slot first; later entries replace earlier ones.
    Outcome<Entries> walk(const DatHeader& h) const {
        Entries files;
        std::vector<std::uint32_t> pending{h.root_offset};
        std::unordered_set<std::uint32_t> visited;
        while (!pending.empty()) {
            const std::uint32_t offset = pending.back();
            pending.pop_back();
            if (offset == 0)
                continue;
            if (!visited.insert(offset).second) {
                return PlainError::corruption("directory node at offset " + std::to_string(offset) +
                                              " is reached a second time");
            }
            auto node = read_chain(h.block_size, offset, quarnel_dat::DatDatabase::kNodeSize);
            if (auto* error = std::get_if<PlainError>(&node))
                return std::move(*error);
            const Bytes& bytes = std::get<Bytes>(node);
            const std::uint32_t count = load_u32(bytes, 248);
            if (count > 61)
                return PlainError::overfull_node();
            for (std::uint32_t i = 0; i < count; ++i) {
                const std::size_t at = 252 + 24 * std::size_t{i};
                DatFileEntry entry{load_u32(bytes, at),      load_u32(bytes, at + 4),
                                   load_u32(bytes, at + 8),  load_u32(bytes, at + 12),
                                   load_u32(bytes, at + 16), load_u32(bytes, at + 20)};
                files.insert_or_assign(entry.id, entry);
            }
            if (load_u32(bytes, 0) == 0)
                continue;
            for (std::size_t slot = std::min<std::size_t>(count + 1, 62); slot-- > 0;) {
                const std::uint32_t branch = load_u32(bytes, 4 * slot);
                if (branch != 0)
                    pending.push_back(branch);
            }
        }
        return files;
    }

    Outcome<Bytes> get_file(const DatHeader& h, const DatFileEntry& entry) const {
        auto data = read_chain(h.block_size, entry.offset, entry.size);
        if (std::holds_alternative<PlainError>(data) || !entry.is_compressed())
            return data;
        return quarnel_dat::testkit::reference_decompress_lrs(std::get<Bytes>(data));
    }

  private:
    bool fits(std::uint64_t at, std::uint64_t length) const {
        return at <= image_.size() && length <= image_.size() - at;
    }

    std::span<const std::uint8_t> image_;
};

/// The library's error must be the model's: the same kind, a message with
/// the same text.
inline void require_same_error(const DatError& got, const PlainError& want, const char* what,
                               std::uint64_t detail) {
    if (got.kind() != want.kind || got.message().find(want.message_part) == std::string::npos) {
        std::fprintf(stderr, "library: %s\nexpected: %s\n", got.message().c_str(),
                     want.message_part.c_str());
        fail(what, detail);
    }
}

/// Opens `image` through the library and through the plain model and
/// requires the same outcome everywhere: the same error kind, or the same
/// header, the same directory and the same bytes (or error kind) from
/// `get_file` for every entry. With `contents`, the archive is known to be
/// well formed: it must open, and every file must read back as given.
inline void check_archive(ScratchFile& scratch, std::span<const std::uint8_t> image,
                          const std::unordered_map<std::uint32_t, Bytes>* contents = nullptr) {
    auto opened = quarnel_dat::DatDatabase::open(scratch.write(image));
    const PlainArchive plain(image);
    const std::optional<DatHeader> header = plain.header();

    if (!header) {
        require(!opened && opened.error().kind() == DatError::Kind::BinRead,
                "a file shorter than its header must fail to open as BinRead");
        const std::string context = "While parsing field '" +
                                    PlainArchive::cut_header_field(image.size()) + "' in DatHeader";
        require(opened.error().message().find(context) != std::string::npos,
                "a cut header must name the field it cuts", image.size());
        require(contents == nullptr, "a well-formed archive has a whole header");
        return;
    }
    const auto walked = plain.walk(*header);
    if (const auto* error = std::get_if<PlainError>(&walked)) {
        require(!opened, "open succeeded where the plain walk failed");
        require_same_error(opened.error(), *error, "open failed otherwise than the plain walk", 0);
        require(contents == nullptr, "a well-formed archive failed to open");
        return;
    }
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().message().c_str());
        fail("open failed where the plain walk succeeded",
             static_cast<std::uint64_t>(opened.error().kind()));
    }
    const quarnel_dat::DatDatabase& db = *opened;
    require(db.header == *header, "header differs");
    require(db.dat_kind() == PlainArchive::kind_of(*header), "dat_kind differs");
    const Entries& files = std::get<Entries>(walked);
    require(db.files == files, "directory differs", db.files.size());

    std::uint32_t absent = 0;
    for (const auto& [id, entry] : files) {
        if (absent == id)
            absent = id + 1;
        auto got = db.get_file(id);
        auto want = plain.get_file(*header, entry);
        if (const auto* error = std::get_if<PlainError>(&want)) {
            require(!got, "get_file succeeded where the plain read failed", id);
            require_same_error(got.error(), *error, "get_file failed otherwise than the plain read",
                               id);
        } else {
            require(got.has_value(), "get_file failed where the plain read succeeded", id);
            require(*got == std::get<Bytes>(want), "get_file bytes differ", id);
        }
        if (contents != nullptr) {
            const auto given = contents->find(id);
            require(given != contents->end(), "well-formed archive: an id never added", id);
            require(got.has_value() && *got == given->second, "well-formed archive: bytes differ",
                    id);
        }
    }
    if (files.count(absent) == 0) {
        auto missing = db.get_file(absent);
        require(!missing && missing.error().kind() == DatError::Kind::NotFound,
                "get_file of an absent id must be NotFound", absent);
    }

    if (contents != nullptr)
        require(files.size() == contents->size(), "well-formed archive: file count", files.size());
}

}  // namespace quarnel_fuzz
