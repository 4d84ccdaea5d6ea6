#pragma once

// Shared by the archive fuzz targets: an in-memory file to open the archive
// from, and the check that compares what the library reads out of an archive
// image with what the testkit's plain model (one read at a time, a plain map
// for the directory) reads out of the same bytes.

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
#include <utility>
#include <variant>
#include <vector>

#include <quarnel_dat/database.hpp>
#include <quarnel_dat/testkit/plain_archive.hpp>

namespace quarnel_fuzz {

using quarnel_dat::DatError;
using quarnel_dat::DatFileEntry;
using quarnel_dat::DatHeader;
using quarnel_dat::testkit::PlainArchive;
using quarnel_dat::testkit::PlainDirectory;
using quarnel_dat::testkit::PlainError;
using Bytes = std::vector<std::uint8_t>;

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

/// The library's error must be the model's: the same kind, a message with
/// the same text.
inline void require_same_error(const DatError& got, const PlainError& want, const char* what,
                               std::uint64_t detail) {
    if (!want.matches(got)) {
        std::fprintf(stderr, "library: %s\nexpected: %s\n", got.message().c_str(),
                     want.message_part.c_str());
        fail(what, detail);
    }
}

/// The table must hold the model's entries, answer lookups and ranges as
/// they do, and name the same repeated ids.
inline void check_table(const quarnel_dat::FileTable& table, const PlainDirectory& want) {
    require(table.size() == want.entries.size(), "directory size differs", table.size());
    require(std::equal(table.begin(), table.end(), want.entries.begin(), want.entries.end()),
            "directory differs", table.size());
    require(std::ranges::equal(table.duplicate_ids(), want.duplicate_ids), "duplicate ids differ",
            want.duplicate_ids.size());

    const auto listed = [&](std::uint32_t id) {
        return std::ranges::binary_search(want.entries, id, {}, &DatFileEntry::id);
    };
    std::vector<std::uint32_t> probes = {0, 1, 0xFFFFFFFEU, 0xFFFFFFFFU};
    for (const DatFileEntry& entry : want.entries) {
        const DatFileEntry* found = table.find(entry.id);
        require(found != nullptr && *found == entry, "find differs", entry.id);
        probes.push_back(entry.id - 1);
        probes.push_back(entry.id + 1);
    }
    for (const std::uint32_t id : probes) {
        require(table.contains(id) == listed(id), "contains differs", id);
        require((table.find(id) != nullptr) == listed(id), "find differs", id);
    }

    // Ranges from and to listed ids, ids beside them, both ends of the id
    // space, and reversed.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges = {{0, 0xFFFFFFFFU},
                                                                   {0xFFFFFFFFU, 0}};
    if (!want.entries.empty()) {
        const std::uint32_t low = want.entries.front().id;
        const std::uint32_t high = want.entries.back().id;
        const std::uint32_t middle = want.entries[want.entries.size() / 2].id;
        ranges.insert(ranges.end(), {{low, high},
                                     {middle, middle},
                                     {middle + 1, high},
                                     {low, middle - 1},
                                     {middle, 0xFFFFFFFFU},
                                     {high, low}});
    }
    for (const auto& [first, last] : ranges) {
        std::vector<DatFileEntry> expected;
        for (const DatFileEntry& entry : want.entries) {
            if (first <= entry.id && entry.id <= last)
                expected.push_back(entry);
        }
        require(std::ranges::equal(table.range(first, last), expected), "range differs", first);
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
    const PlainDirectory& directory = std::get<PlainDirectory>(walked);
    check_table(db.files, directory);

    std::uint32_t absent = 0;
    for (const DatFileEntry& entry : directory.entries) {
        const std::uint32_t id = entry.id;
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
    if (!db.files.contains(absent)) {
        auto missing = db.get_file(absent);
        require(!missing && missing.error().kind() == DatError::Kind::NotFound,
                "get_file of an absent id must be NotFound", absent);
    }

    if (contents != nullptr)
        require(directory.entries.size() == contents->size() && directory.duplicate_ids.empty(),
                "well-formed archive: file count", directory.entries.size());
}

}  // namespace quarnel_fuzz
