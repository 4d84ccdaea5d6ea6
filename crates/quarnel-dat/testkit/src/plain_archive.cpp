/*
 * Reads an archive image directly, block by block, to produce the outcome that opening it as a
 * database should match. header() decodes the fixed header fields, and read_chain() gathers a
 * linked chain of blocks into one buffer. walk() uses read_chain() to visit every directory node
 * from the root and collects the file entries and any repeated ids. get_file() reads one file's
 * chain and decompresses it when flagged. differences_from_plain_walk() runs header() and then
 * walk() on an image and compares the result with a Result<DatDatabase>, matching errors by kind
 * and by a message fragment.
 */
#include "quarnel_dat/testkit/plain_archive.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <unordered_set>

#include "quarnel_dat/testkit/compressor.hpp"

namespace quarnel_dat::testkit {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Assembles four bytes little-endian, so the bytes 01 02 03 04 give 0x04030201. Indexing is
// unchecked, so callers must know that at + 3 lies inside the span.
std::uint32_t load_u32(std::span<const std::uint8_t> bytes, std::uint64_t at) {
    return static_cast<std::uint32_t>(bytes[at]) |
           (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[at + 2]) << 16) |
           (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

}  // namespace

// Pads to at least eight uppercase hex digits, so 448 becomes 0x000001C0. The widest 64-bit value
// needs 18 characters plus the terminator, which fits in 24.
std::string offset_text(std::uint64_t offset) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(offset));
    return text;
}

// Only kind and message_part are compared later, so the real error may say more around this text.
PlainError PlainError::eof() {
    return {DatError::Kind::Io, "IO error: failed to fill whole buffer"};
}

// Used when a directory node declares more entries than the 61 it can hold.
PlainError PlainError::overfull_node() {
    return {DatError::Kind::BinRead, "While parsing field 'bit_flags' in DatFileEntry"};
}

PlainError PlainError::corruption(std::string part) {
    return {DatError::Kind::Corruption, "Corruption detected: " + std::move(part)};
}

// Matches when the kinds are equal and message_part appears anywhere in the message, so the
// database's error may add context before or after it.
bool PlainError::matches(const DatError& error) const {
    return error.kind() == kind && error.message().find(message_part) != std::string::npos;
}

std::uint32_t PlainArchive::u32(std::uint64_t at) const {
    return load_u32(image_, at);
}

// Returns nothing when the image ends before the header does. Otherwise leading field i is read at
// kFileOffset + 4 * i, followed by a 16-byte version string at +60 and version_minor at +76.
std::optional<DatHeader> PlainArchive::header() const {
    if (image_.size() < DatHeader::kFileOffset + DatHeader::kSize)
        return std::nullopt;
    const std::uint64_t at = DatHeader::kFileOffset;
    DatHeader h;
    // Listing the fields in file order lets one loop fill them. The order must stay in step with
    // kLeading in cut_header_field.
    std::uint32_t* const leading[] = {
        &h.magic,     &h.block_size, &h.file_size,     &h.dataset,        &h.subset,
        &h.free_head, &h.free_tail,  &h.free_count,    &h.root_offset,    &h.new_lru,
        &h.old_lru,   &h.use_lru,    &h.master_map_id, &h.engine_version, &h.game_version};
    for (std::size_t i = 0; i < 15; ++i)
        *leading[i] = u32(at + 4 * i);
    h.version_string.assign(image_.begin() + static_cast<std::ptrdiff_t>(at + 60),
                            image_.begin() + static_cast<std::ptrdiff_t>(at + 76));
    h.version_minor = u32(at + 76);
    return h;
}

// Names the header field inside which an image of `size` bytes ends. For example, size =
// kFileOffset + 10 gives have = 10 and kLeading[10 / 4], "file_size". A size at or before
// kFileOffset gives have = 0 and so "magic".
std::string PlainArchive::cut_header_field(std::size_t size) {
    static const char* const kLeading[] = {
        "magic",     "block_size", "file_size",     "dataset",        "subset",
        "free_head", "free_tail",  "free_count",    "root_offset",    "new_lru",
        "old_lru",   "use_lru",    "master_map_id", "engine_version", "game_version"};
    const std::size_t have = size > DatHeader::kFileOffset ? size - DatHeader::kFileOffset : 0;
    if (have < 60)
        return kLeading[have / 4];
    return have < 76 ? "version_string" : "version_minor";
}

// Any header with the expected magic that is neither the 1024/1 nor the 256/2 combination of
// block_size and dataset counts as Local.
DatKind PlainArchive::kind_of(const DatHeader& h) {
    if (h.magic != 0x5442)
        return DatKind::Unknown;
    if (h.block_size == 1024 && h.dataset == 1)
        return DatKind::Portal;
    if (h.block_size == 256 && h.dataset == 2)
        return DatKind::Cell;
    return DatKind::Local;
}

// Each block starts with the u32 offset of the next block, and the data follows. A linked block
// gives at most block_size - 4 bytes, and a block whose link is 0 gives all that remains. Reading
// stops once size bytes are gathered, whatever the last link holds. Example: block_size 64 and
// size 100 take 60 bytes from the first block and 40 from the second.
PlainOutcome<Bytes> PlainArchive::read_chain(std::uint32_t block_size, std::uint32_t offset,
                                             std::uint32_t size) const {
    if (size == 0)
        return Bytes{};
    // No chain can supply more bytes than the whole image, so this fails as end-of-file before
    // allocating a buffer of that size.
    if (size > image_.size())
        return PlainError::eof();
    Bytes buffer(size);
    std::size_t buffer_offset = 0;
    std::size_t remaining = size;
    std::uint64_t current = offset;
    std::unordered_set<std::uint64_t> passed;
    while (remaining > 0) {
        // A chain that comes back to a block it passed would go round and
        // round: damage, not data.
        if (!passed.insert(current).second) {
            return PlainError::corruption("block chain at offset " + offset_text(offset) +
                                          " returns to its block at offset " +
                                          offset_text(current));
        }
        if (!fits(current, 4))
            return PlainError::eof();
        const std::uint32_t next = u32(current);
        // Data starts at current + 4. Above 0xFFFFFFFB that start would pass 32 bits: 0xFFFFFFFC +
        // 4 = 2^32.
        if (current > 0xFFFFFFFBU) {
            return PlainError::corruption("block at offset " + offset_text(current) +
                                          " has no 32-bit offset");
        }
        const std::uint64_t data = current + 4;
        // The last block carries everything left, even more than a block holds.
        std::size_t take = remaining;
        if (next != 0) {
            // Below 5, a linked block would carry no data, or block_size - 4 would wrap around as
            // an unsigned value.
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

// Walks depth-first from root_offset, and a root of 0 gives an empty directory. Each node is read
// through read_chain. Entries go into an id-ordered map, where a repeated id keeps the last entry
// read and is noted in duplicates. Every nonzero branch offset, the root's included, may be named
// only once in the whole walk. A shared child and a cycle both therefore fail.
PlainOutcome<PlainDirectory> PlainArchive::walk(const DatHeader& h) const {
    std::map<std::uint32_t, DatFileEntry> files;
    std::set<std::uint32_t> duplicates;
    std::vector<std::uint32_t> pending;
    std::unordered_set<std::uint32_t> named;
    if (h.root_offset != 0) {
        pending.push_back(h.root_offset);
        named.insert(h.root_offset);
    }
    while (!pending.empty()) {
        const std::uint32_t offset = pending.back();
        pending.pop_back();
        auto node = read_chain(h.block_size, offset, DatDatabase::kNodeSize);
        if (auto* error = std::get_if<PlainError>(&node))
            return std::move(*error);
        const Bytes& bytes = std::get<Bytes>(node);
        // The u32 at byte 248 counts the entries, which follow as 24-byte records from byte 252.
        // The 62 branch slots come first, at bytes 0 to 244.
        const std::uint32_t count = load_u32(bytes, 248);
        if (count > 61)
            return PlainError::overfull_node();
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::size_t at = 252 + 24 * std::size_t{i};
            const DatFileEntry entry{load_u32(bytes, at),      load_u32(bytes, at + 4),
                                     load_u32(bytes, at + 8),  load_u32(bytes, at + 12),
                                     load_u32(bytes, at + 16), load_u32(bytes, at + 20)};
            // insert_or_assign reports false for a key already present, but still replaces the
            // entry, so the last one read wins.
            if (!files.insert_or_assign(entry.id, entry).second)
                duplicates.insert(entry.id);
        }
        // A zero first slot marks a leaf, so no slot of it is followed even if other slots are
        // nonzero.
        if (load_u32(bytes, 0) == 0)
            continue;
        // A node with count entries has count + 1 branches: with 3 entries, slots 0 to 3 are read
        // and any later slot is ignored.
        const std::size_t followed = std::size_t{count} + 1;
        for (std::size_t slot = 0; slot < followed; ++slot) {
            const std::uint32_t branch = load_u32(bytes, 4 * slot);
            // All branches are registered before any is visited, so a node naming the same child
            // twice fails here.
            if (branch != 0 && !named.insert(branch).second) {
                return PlainError::corruption("directory node at offset " + offset_text(branch) +
                                              " is named a second time");
            }
        }
        // Pushing in reverse makes slot 0 pop first. That order decides which duplicate entry wins
        // and which error is met first.
        for (std::size_t slot = followed; slot-- > 0;) {
            if (const std::uint32_t branch = load_u32(bytes, 4 * slot); branch != 0)
                pending.push_back(branch);
        }
    }
    // Entries come out in ascending id order from the map, and duplicate ids come out sorted from
    // the set.
    PlainDirectory directory;
    for (const auto& [id, entry] : files)
        directory.entries.push_back(entry);
    directory.duplicate_ids.assign(duplicates.begin(), duplicates.end());
    return directory;
}

// Read errors and uncompressed data pass through unchanged, and only compressed data goes through
// reference_decompress_lrs.
PlainOutcome<Bytes> PlainArchive::get_file(const DatHeader& h, const DatFileEntry& entry) const {
    auto data = read_chain(h.block_size, entry.offset, entry.size);
    if (std::holds_alternative<PlainError>(data) || !entry.is_compressed())
        return data;
    return reference_decompress_lrs(std::get<Bytes>(data));
}

// Returns an empty string when the open agrees with the plain walk, and otherwise a sentence
// naming the first disagreement. An image too short for a header must fail as BinRead. If the walk
// fails, the open must fail with a matching error. If the walk succeeds, the open must succeed
// with the same entries in order and the same duplicate ids.
std::string differences_from_plain_walk(const Result<DatDatabase>& opened,
                                        std::span<const std::uint8_t> image) {
    const PlainArchive plain(image);
    const auto header = plain.header();
    if (!header) {
        if (opened || opened.error().kind() != DatError::Kind::BinRead)
            return "a file shorter than its header did not fail to open as BinRead";
        return "";
    }
    const auto walked = plain.walk(*header);
    if (const auto* error = std::get_if<PlainError>(&walked)) {
        if (opened)
            return "opened, where the plain walk fails with: " + error->message_part;
        if (!error->matches(opened.error()))
            return "failed with: " + opened.error().message() +
                   "; expected: " + error->message_part;
        return "";
    }
    if (!opened)
        return "failed with: " + opened.error().message() + "; the plain walk succeeds";
    const PlainDirectory& want = std::get<PlainDirectory>(walked);
    const FileTable& got = opened->files;
    // The four-iterator form of std::equal also compares lengths, so a missing or extra entry
    // counts as a difference.
    if (!std::equal(got.begin(), got.end(), want.entries.begin(), want.entries.end())) {
        return "the table (" + std::to_string(got.size()) +
               " entries) differs from the plain walk's (" + std::to_string(want.entries.size()) +
               " entries)";
    }
    if (!std::ranges::equal(got.duplicate_ids(), want.duplicate_ids)) {
        return std::to_string(got.duplicate_ids().size()) + " repeated ids, the plain walk has " +
               std::to_string(want.duplicate_ids.size());
    }
    return "";
}

}  // namespace quarnel_dat::testkit
