#include "quarnel_dat/database.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "detail/format.hpp"
#include "detail/read_at.hpp"

namespace quarnel_dat {

namespace {

using detail::load_u32_le;

// Reads one little-endian u32 field; a failure carries the field's context.
std::optional<ReaderError> read_u32_field(Cursor& reader, std::uint32_t& out,
                                          std::string_view field, std::string_view record) {
    auto value = reader.read_u32_le();
    if (!value)
        return std::move(value.error().with_field_context(field, record));
    out = *value;
    return std::nullopt;
}

}  // namespace

// ---- DatHeader -----------------------------------------------------------------------------

Result<DatHeader, ReaderError> DatHeader::read(Cursor& reader) {
    static constexpr std::string_view kRecord = "DatHeader";
    struct Field {
        std::uint32_t DatHeader::*member;
        std::string_view name;
    };
    static constexpr std::array<Field, 15> kLeading{{
        {&DatHeader::magic, "magic"},
        {&DatHeader::block_size, "block_size"},
        {&DatHeader::file_size, "file_size"},
        {&DatHeader::dataset, "dataset"},
        {&DatHeader::subset, "subset"},
        {&DatHeader::free_head, "free_head"},
        {&DatHeader::free_tail, "free_tail"},
        {&DatHeader::free_count, "free_count"},
        {&DatHeader::root_offset, "root_offset"},
        {&DatHeader::new_lru, "new_lru"},
        {&DatHeader::old_lru, "old_lru"},
        {&DatHeader::use_lru, "use_lru"},
        {&DatHeader::master_map_id, "master_map_id"},
        {&DatHeader::engine_version, "engine_version"},
        {&DatHeader::game_version, "game_version"},
    }};

    DatHeader header;
    for (const Field& field : kLeading) {
        if (auto error = read_u32_field(reader, header.*field.member, field.name, kRecord)) {
            return std::move(*error);
        }
    }
    auto version = reader.read_bytes(kVersionStringSize, Cursor::ShortRead::NotEnoughBytes);
    if (!version) {
        return std::move(version.error().with_field_context("version_string", kRecord));
    }
    header.version_string.assign(version->begin(), version->end());
    if (auto error = read_u32_field(reader, header.version_minor, "version_minor", kRecord)) {
        return std::move(*error);
    }
    return header;
}

DatKind DatHeader::dat_kind() const noexcept {
    if (magic != kMagic)
        return DatKind::Unknown;
    if (block_size == 1024 && dataset == 1)
        return DatKind::Portal;
    if (block_size == 256 && dataset == 2)
        return DatKind::Cell;
    return DatKind::Local;
}

// ---- DatFileEntry --------------------------------------------------------------------------

Result<DatFileEntry, ReaderError> DatFileEntry::read(Cursor& reader) {
    static constexpr std::string_view kRecord = "DatFileEntry";
    struct Field {
        std::uint32_t DatFileEntry::*member;
        std::string_view name;
    };
    static constexpr std::array<Field, 6> kFields{{
        {&DatFileEntry::bit_flags, "bit_flags"},
        {&DatFileEntry::id, "id"},
        {&DatFileEntry::offset, "offset"},
        {&DatFileEntry::size, "size"},
        {&DatFileEntry::timestamp, "timestamp"},
        {&DatFileEntry::version, "version"},
    }};

    DatFileEntry entry;
    // The whole record at once when it is there; field by field otherwise,
    // to name the field that is cut short.
    if (reader.remaining() >= kSize) {
        const std::uint8_t* p = reader.data().data() + reader.position();
        for (std::size_t i = 0; i < kFields.size(); ++i)
            entry.*kFields[i].member = load_u32_le(p + 4 * i);
        reader.set_position(reader.position() + kSize);
        return entry;
    }
    for (const Field& field : kFields) {
        if (auto error = read_u32_field(reader, entry.*field.member, field.name, kRecord)) {
            return std::move(*error);
        }
    }
    return entry;
}

// ---- Block chains --------------------------------------------------------------------------

namespace {

// Largest stretch of the file fetched ahead in one positioned read.
constexpr std::size_t kWindowLimit = 64 * 1024;

// Follows a block chain exactly as the plain algorithm does (one 4-byte read
// of `next_address` and one read of the data part per block), but serves
// those reads from a window of the file fetched ahead whenever the window
// holds the whole range. Blocks that lie next to each other, the common case,
// then cost one system call together. A read that the window cannot serve is
// issued as an exact positioned read of that very range, so the bytes and
// every error (early end of file, operating-system errors) are those of the
// plain algorithm; the window only ever holds bytes read from the file.
class ChainReader {
  public:
    ChainReader(const File& file, std::uint32_t block_size, std::vector<std::uint8_t>& scratch)
        : file_(file), block_size_(block_size), scratch_(scratch) {}

    Result<void> read(std::uint32_t offset, std::span<std::uint8_t> out) {
        std::size_t buffer_offset = 0;
        std::size_t remaining = out.size();
        std::uint32_t current = offset;
        // Whether the chain has so far run through adjacent blocks; decides
        // how far ahead the window reaches.
        bool adjacent = true;

        while (remaining > 0) {
            std::array<std::uint8_t, 4> ptr_bytes{};
            if (!window_holds(current, ptr_bytes.size()))
                refill(current, remaining, adjacent);
            if (auto r = fetch(ptr_bytes, current); !r)
                return std::move(r).error();
            const std::uint32_t next_address = load_u32_le(ptr_bytes.data());

            if (current > 0xFFFFFFFBU) {
                return DatError::Corruption{detail::format(
                    "block at offset %u has no 32-bit offset for its data part", current)};
            }
            const std::uint32_t data_offset = current + 4;

            if (next_address == 0) {
                // The last block carries everything that is left, even more
                // than a block's data part.
                if (auto r = fetch(out.subspan(buffer_offset, remaining), data_offset); !r) {
                    return std::move(r).error();
                }
                return {};
            }
            if (block_size_ < 5) {
                return DatError::Corruption{detail::format(
                    "block size %u leaves no room for data in a chain of blocks", block_size_)};
            }
            const std::size_t to_read = std::min<std::size_t>(remaining, block_size_ - 4U);
            if (auto r = fetch(out.subspan(buffer_offset, to_read), data_offset); !r) {
                return std::move(r).error();
            }
            buffer_offset += to_read;
            remaining -= to_read;
            adjacent = static_cast<std::uint64_t>(next_address) ==
                       static_cast<std::uint64_t>(current) + block_size_;
            current = next_address;
        }
        return {};
    }

  private:
    bool window_holds(std::uint64_t offset, std::size_t length) const noexcept {
        return offset >= window_start_ && offset - window_start_ <= window_length_ &&
               length <= window_length_ - (offset - window_start_);
    }

    // Fetches the file ahead of a block whose `next_address` the window does
    // not hold: the rest of the chain as if its blocks were adjacent, or just
    // this block when the chain has been jumping around.
    void refill(std::uint32_t current, std::size_t remaining, bool adjacent) {
        std::size_t want = 4 + remaining;
        if (block_size_ >= 5) {
            const std::size_t data_size = block_size_ - 4U;
            if (adjacent) {
                const std::size_t blocks = (remaining + data_size - 1) / data_size;
                want = remaining + 4 * blocks;
            } else {
                want = 4 + std::min(remaining, data_size);
            }
        }
        want = std::min(want, kWindowLimit);
        if (scratch_.size() < want)
            scratch_.resize(want);
        window_start_ = current;
        window_length_ = 0;
        auto got = utils::read_at_most(file_, std::span(scratch_).first(want), current);
        // On an error the window stays empty and the exact reads that follow
        // meet (and report) the same error.
        if (got)
            window_length_ = *got;
    }

    // The bytes at `offset`: from the window as far as it holds them, the
    // rest by an exact positioned read.
    Result<void, IoError> fetch(std::span<std::uint8_t> out, std::uint64_t offset) {
        if (out.empty())
            return {};
        std::size_t served = 0;
        if (offset >= window_start_ && offset - window_start_ < window_length_) {
            const std::size_t start = static_cast<std::size_t>(offset - window_start_);
            served = std::min(out.size(), window_length_ - start);
            std::memcpy(out.data(), scratch_.data() + start, served);
        }
        if (served == out.size())
            return {};
        return utils::read_exact_at_compat(file_, out.subspan(served), offset + served);
    }

    const File& file_;
    std::uint32_t block_size_;
    std::vector<std::uint8_t>& scratch_;
    std::uint64_t window_start_ = 0;
    std::size_t window_length_ = 0;
};

}  // namespace

DatDatabase::DatDatabase(DatHeader header_value, File file, std::uint64_t file_length) noexcept
    : header(std::move(header_value)), file_(std::move(file)), file_length_(file_length) {}

Result<std::vector<std::uint8_t>> DatDatabase::read_file_data(std::uint32_t offset,
                                                              std::uint32_t size) const {
    if (size == 0)
        return std::vector<std::uint8_t>{};
    // The chain can only gather bytes the file holds; refusing a larger size
    // here keeps a hostile entry from allocating gigabytes first.
    if (size > file_length_)
        return IoError::unexpected_eof();
    std::vector<std::uint8_t> buffer(size);
    std::vector<std::uint8_t> scratch;
    ChainReader reader(file_, header.block_size, scratch);
    if (auto r = reader.read(offset, buffer); !r)
        return std::move(r).error();
    return buffer;
}

Result<std::vector<std::uint8_t>> DatDatabase::get_file(std::uint32_t id) const {
    const auto found = files.find(id);
    if (found == files.end())
        return DatError::NotFound{id};
    const DatFileEntry& entry = found->second;
    auto data = read_file_data(entry.offset, entry.size);
    if (!data)
        return data;
    if (entry.is_compressed())
        return utils::decompress_lrs(*data);
    return data;
}

// ---- Directory -----------------------------------------------------------------------------

Result<void> DatDatabase::read_directory() {
    static constexpr std::size_t kBranchCount = 62;
    // Entries are gathered in walk order and put into the map in batches, so
    // that the map is sized once per batch instead of rehashing as it grows.
    // A batch never holds more entries than the file has room for as whole
    // entries: nodes that share blocks can list the same entries over and
    // over, and those repeats must not pile up beyond the file's own size.
    static constexpr std::size_t kBatch = 256 * 1024;
    const std::size_t batch_limit = static_cast<std::size_t>(
        std::clamp<std::uint64_t>(file_length_ / DatFileEntry::kSize, 61, kBatch));

    // Pre-order, lowest slot first, like a recursive walk, but on a stack of
    // our own so that the depth of the tree cannot exhaust the call stack.
    //
    // A node met twice means a cycle (or a node shared by two parents);
    // walking on would never end or repeat work, so it is refused when the
    // walk reaches it the second time. That point is known as soon as the
    // second naming is queued, and nothing queued below it can be reached
    // before it. So instead of holding every repeat (nodes that share
    // blocks can name the same children over and over), the stack keeps
    // only what lies above the highest such point and remembers the offset
    // to report once the stack above it runs out.
    std::vector<std::uint32_t> pending;
    std::size_t floor = 0;  // pending[0, floor) can no longer be reached
    std::unordered_map<std::uint32_t, std::size_t> queued;  // offset -> its place in pending
    std::optional<std::uint32_t> revisited;
    std::unordered_set<std::uint32_t> visited;

    // Everything up to and including `last` can no longer be reached.
    const auto drop_through = [&](std::size_t last) {
        for (std::size_t i = floor; i <= last; ++i)
            queued.erase(pending[i]);
        floor = last + 1;
        if (floor >= 1024 && floor >= pending.size() / 2) {
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(floor));
            floor = 0;
            for (std::size_t i = 0; i < pending.size(); ++i)
                queued[pending[i]] = i;
        }
    };
    const auto queue = [&](std::uint32_t offset) {
        if (offset == 0)
            return;
        if (visited.contains(offset)) {
            // This very entry is where the walk will fail.
            pending.push_back(offset);
            drop_through(pending.size() - 1);
            revisited = offset;
            return;
        }
        if (const auto found = queued.find(offset); found != queued.end()) {
            // The walk visits this new entry first, and fails at the old one.
            drop_through(found->second);
            revisited = offset;
        }
        queued[offset] = pending.size();
        pending.push_back(offset);
    };

    std::array<std::uint8_t, kNodeSize> node{};
    std::vector<std::uint8_t> scratch;
    ChainReader reader(file_, header.block_size, scratch);
    std::vector<DatFileEntry> batch;

    // Later entries replace earlier ones, in walk order. Also called on the
    // way out of a failure, so that what was read before it is in the map.
    const auto flush = [&] {
        files.reserve(files.size() + batch.size());
        for (const DatFileEntry& entry : batch)
            files.insert_or_assign(entry.id, entry);
        batch.clear();
    };
    const auto fail = [&](DatError error) -> Result<void> {
        flush();
        return error;
    };

    queue(header.root_offset);
    while (true) {
        if (pending.size() == floor) {
            if (revisited) {
                return fail(DatError::Corruption{detail::format(
                    "directory node at offset %u is reached a second time", *revisited)});
            }
            break;
        }
        const std::uint32_t offset = pending.back();
        pending.pop_back();
        queued.erase(offset);
        visited.insert(offset);
        if (kNodeSize > file_length_)
            return fail(IoError::unexpected_eof());
        if (auto r = reader.read(offset, node); !r)
            return fail(std::move(r).error());

        std::array<std::uint32_t, kBranchCount> branches{};
        for (std::size_t slot = 0; slot < kBranchCount; ++slot) {
            branches[slot] = load_u32_le(node.data() + 4 * slot);
        }
        const std::uint32_t entry_count = load_u32_le(node.data() + 4 * kBranchCount);

        Cursor entries(std::span<const std::uint8_t>(node).subspan(4 * kBranchCount + 4));
        for (std::uint32_t i = 0; i < entry_count; ++i) {
            auto entry = DatFileEntry::read(entries);
            if (!entry)
                return fail(std::move(entry).error());
            batch.push_back(*entry);
            if (batch.size() >= batch_limit)
                flush();
        }

        if (branches[0] == 0)
            continue;  // a leaf; its other slots mean nothing
        const std::size_t followed =
            std::min<std::size_t>(static_cast<std::size_t>(entry_count) + 1, kBranchCount);
        for (std::size_t slot = followed; slot-- > 0;)
            queue(branches[slot]);
    }
    flush();
    return {};
}

// ---- Open ----------------------------------------------------------------------------------

namespace {

// Reads the header at the file's current position: up to 80 bytes, then the
// fields from what arrived. A read error ends the bytes early and becomes the
// cause of the field it cut short.
Result<DatHeader> read_header(const File& file) {
    std::array<std::uint8_t, DatHeader::kSize> bytes{};
    std::size_t filled = 0;
    std::optional<IoError> read_error;
    while (filled < bytes.size()) {
        const ssize_t got = ::read(file.fd(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            read_error = IoError::last_os_error();
            break;
        }
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    Cursor cursor(std::span<const std::uint8_t>(bytes).first(filled));
    auto header = DatHeader::read(cursor);
    if (header)
        return std::move(header).value();
    if (!read_error)
        return std::move(header).error();
    ReaderError error(*read_error);
    for (const auto& context : header.error().contexts())
        error.with_context(context);
    return error;
}

}  // namespace

Result<DatDatabase> DatDatabase::open(const std::filesystem::path& path) {
    auto file = File::open_read_only(path);
    if (!file)
        return DatError::PathError{path, file.error()};
    if (::lseek(file->fd(), static_cast<off_t>(DatHeader::kFileOffset), SEEK_SET) < 0) {
        return IoError::last_os_error();
    }
    auto header = read_header(*file);
    if (!header)
        return std::move(header).error();
    auto length = file->length();
    if (!length)
        return length.error();

    DatDatabase database(std::move(header).value(), std::move(file).value(), *length);
    if (auto r = database.read_directory(); !r)
        return std::move(r).error();
    return database;
}

}  // namespace quarnel_dat
