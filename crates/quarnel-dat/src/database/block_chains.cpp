// Payloads: the chain reader, `read_file_data` on top of it, and `get_file`,
// which looks the id up and expands what is stored compressed.

#include "database/block_chains.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>

#include "detail/format.hpp"
#include "detail/read_at.hpp"
#include "platform/platform.hpp"
#include "quarnel_dat/database.hpp"
#include "quarnel_dat/decompress.hpp"
#include "quarnel_dat/detail/little_endian.hpp"

namespace quarnel_dat {

namespace detail {

namespace {

constexpr std::uint32_t kLastDataOffset = 0xFFFFFFFBU;
// The window read around a jump, and the largest block it is read for.
constexpr std::uint64_t kWindow = 64 * 1024;
constexpr std::uint32_t kMaxWindowBlock = kWindow / 4;

Result<void> read_exact(File::NativeHandle file, std::span<std::uint8_t> out,
                        std::uint64_t offset) {
    if (auto r = read_exact_at(file, out, offset); !r)
        return std::move(r).error();
    return {};
}

struct ViewCopy {
    const std::uint8_t* from;
    std::span<std::uint8_t> to;
};

bool copy_view(void* context) noexcept {
    const auto& copy = *static_cast<const ViewCopy*>(context);
    std::memcpy(copy.to.data(), copy.from, copy.to.size());
    return true;
}

}  // namespace

std::unique_ptr<MappedArchive> MappedArchive::map(const File& file, std::uint64_t length) {
    const auto view = platform::map_read_only(file.native_handle(), length);
    if (!view)
        return nullptr;
    return std::unique_ptr<MappedArchive>(new MappedArchive(*view));
}

MappedArchive::~MappedArchive() {
    platform::unmap(view_);
}

bool MappedArchive::copy(std::span<std::uint8_t> out, std::uint64_t offset) const noexcept {
    if (!serves(offset, out.size()))
        return false;
    ViewCopy copy{view_.bytes + offset, out};
    return platform::read_view(view_, &copy_view, &copy);
}

// The bytes at `offset`: from the window or the mapping where they hold
// them, else read.
Result<void> ChainReader::fetch(std::span<std::uint8_t> out, std::uint64_t offset) const {
    if (offset >= window_start_ && offset - window_start_ <= window_length_ &&
        out.size() <= window_length_ - (offset - window_start_)) {
        std::memcpy(out.data(), window_->data() + (offset - window_start_), out.size());
        return {};
    }
    if (map_ != nullptr && map_->copy(out, offset))
        return {};
    return read_exact(file_, out, offset);
}

// Reads the stretch of the file around the block the chain has jumped to:
// as far back and ahead as the rest of the chain could reach if its blocks
// lay close by, up to 64 KiB and four times the bytes still to come. Only bytes the file gave are
// served from it; a failed or short read leaves less, and the plain reads meet what went wrong.
void ChainReader::fill_window() {
    const std::uint64_t data_size = block_size_ - 4U;
    const std::uint64_t reach = (at_.remaining / data_size + 1) * block_size_;
    // Never much more than the payload still to come, for chains of tiny
    // blocks, whose links take more room than their data.
    const std::uint64_t length = std::min({kWindow, 2 * reach, 4 * at_.remaining + block_size_});
    const std::uint64_t back = std::min<std::uint64_t>(at_.current, length / 2 - block_size_ / 2);
    window_start_ = at_.current - back;
    window_length_ = 0;
    if (window_->size() < length)
        window_->resize(static_cast<std::size_t>(length));
    const ReadProgress got = read_progress_at(
        file_, std::span(*window_).first(static_cast<std::size_t>(length)), window_start_);
    window_length_ = got.filled;
}

// Enters the block at `at_.current` the plain way: its link, then how much
// of the payload it carries.
Result<void> ChainReader::enter_block() {
    if (at_.watch.visit(at_.current))
        return loop_error();
    std::array<std::uint8_t, 4> link{};
    if (auto r = fetch(link, at_.current); !r)
        return r;
    at_.next = load_u32_le(link.data());
    if (at_.current > kLastDataOffset) {
        return DatError::Corruption{
            format("block at offset 0x%08X has no 32-bit offset for its data part", at_.current)};
    }
    at_.data_at = std::uint64_t{at_.current} + 4;
    if (at_.next == 0) {
        // The last block carries everything that is left, even more than a
        // block's data part.
        at_.data_left = at_.remaining;
        return {};
    }
    if (block_size_ < 5) {
        return DatError::Corruption{
            format("block size %u leaves no room for data in a chain of blocks", block_size_)};
    }
    at_.data_left = std::min<std::uint64_t>(at_.remaining, block_size_ - 4U);
    return {};
}

// Counts `bytes` of the entered block as handed out, and moves on to the
// next block when this one is done.
void ChainReader::take(std::size_t bytes) noexcept {
    at_.data_at += bytes;
    at_.data_left -= bytes;
    at_.remaining -= bytes;
    if (at_.data_left == 0 && at_.remaining > 0) {
        at_.adjacent = std::uint64_t{at_.next} == std::uint64_t{at_.current} + block_size_;
        at_.current = at_.next;
    }
}

// ---- From the mapping ----------------------------------------------------------------------

struct ChainReader::MappedStretch {
    ChainReader* reader;
    std::span<std::uint8_t> out;
    std::size_t filled;
    bool loop;
};

// Follows the chain through the mapping for as long as the mapping serves
// it and nothing calls for the plain reads' own handling, which then takes
// over from the block where this stopped (not yet entered, so that the
// order of everything it checks stays the same). Runs under the mapping's
// guard: it holds nothing that needs cleaning up.
bool ChainReader::walk_mapped(void* context) noexcept {
    auto& stretch = *static_cast<MappedStretch*>(context);
    ChainReader& r = *stretch.reader;
    Position& at = r.at_;
    const std::uint8_t* const bytes = r.map_->view().bytes;
    while (stretch.filled < stretch.out.size()) {
        if (at.data_left == 0) {
            if (at.current > kLastDataOffset || !r.map_->serves(at.current, 4))
                break;
            const std::uint32_t next = load_u32_le(bytes + at.current);
            if (next != 0 && r.block_size_ < 5)
                break;
            if (at.watch.visit(at.current)) {
                stretch.loop = true;
                break;
            }
            at.next = next;
            at.data_at = std::uint64_t{at.current} + 4;
            at.data_left = next == 0 ? at.remaining
                                     : std::min<std::uint64_t>(at.remaining, r.block_size_ - 4U);
        }
        const std::size_t count = static_cast<std::size_t>(
            std::min<std::uint64_t>(at.data_left, stretch.out.size() - stretch.filled));
        if (!r.map_->serves(at.data_at, count))
            break;
        std::memcpy(stretch.out.data() + stretch.filled, bytes + at.data_at, count);
        stretch.filled += count;
        r.take(count);
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return true;
}

// Reads what the mapping serves of the next bytes into `out` from `filled`
// on; false when the mapping failed, with the reader back where it was.
bool ChainReader::read_mapped(std::span<std::uint8_t> out, std::size_t& filled,
                              bool& loop) noexcept {
    const Position before = at_;
    MappedStretch stretch{this, out, filled, false};
    if (!platform::read_view(map_->view(), &walk_mapped, &stretch)) {
        at_ = before;
        return false;
    }
    filled = stretch.filled;
    loop = stretch.loop;
    return true;
}

// ---- Scattered reads of adjacent blocks --------------------------------------------------------

// Reads blocks that follow one another from `at_.current` on with one
// scattered read, as far as `out` and the run's limit go, then takes from it
// what the links confirm; `filled` grows by the bytes taken. Leaves the
// reader either inside a block (the rest of it to be read the plain way) or
// at the next block to enter.
Result<void> ChainReader::read_run(std::span<std::uint8_t> out, std::size_t& filled) {
    if (at_.current > kLastDataOffset) {
        at_.plain_next = true;  // which reports it
        return {};
    }
    const std::uint64_t data_size = block_size_ - 4U;
    const std::uint64_t wanted = std::min<std::uint64_t>(out.size() - filled, at_.remaining);
    // Blocks that follow one another on the guess that they do; one while
    // the chain has been jumping about, and none past the last offset.
    std::uint64_t blocks = at_.adjacent ? (wanted + data_size - 1) / data_size : 1;
    blocks = std::min<std::uint64_t>(blocks, kRunBlocks);
    const std::uint64_t room = (std::uint64_t{kLastDataOffset} - at_.current) / block_size_ + 1;
    blocks = std::max<std::uint64_t>(1, std::min(blocks, room));

    std::array<std::span<std::uint8_t>, 2 * kRunBlocks> buffers;
    std::uint64_t planned = 0;
    for (std::size_t k = 0; k < blocks; ++k) {
        const std::uint64_t piece = std::min(data_size, wanted - planned);
        buffers[2 * k] = links_[k];
        buffers[2 * k + 1] = out.subspan(filled + planned, piece);
        planned += piece;
    }
    const std::size_t count = 2 * static_cast<std::size_t>(blocks);
    auto got = platform::read_scattered_at(file_, std::span(buffers).first(count), at_.current);
    // An error or an early end: the plain reads from this block on meet it
    // again (or find the bytes after all) and report it as they would.
    const std::uint64_t read = got ? *got : 0;

    for (std::size_t k = 0; k < blocks; ++k) {
        const std::size_t piece = buffers[2 * k + 1].size();
        if (read < k * block_size_ + 4 + piece) {
            at_.plain_next = true;
            return {};
        }
        if (at_.watch.visit(at_.current))
            return loop_error();
        at_.next = load_u32_le(links_[k].data());
        at_.data_at = std::uint64_t{at_.current} + 4;
        at_.data_left =
            at_.next == 0 ? at_.remaining : std::min<std::uint64_t>(at_.remaining, data_size);
        filled += piece;
        take(piece);
        // The rest of this block is read the plain way; a link elsewhere
        // leaves the rest of the run unused.
        if (at_.data_left > 0 || at_.remaining == 0 || !at_.adjacent)
            return {};
    }
    return {};
}

// ---- Reading -----------------------------------------------------------------------------------

Result<void> ChainReader::read(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    if (map_ != nullptr) {
        bool loop = false;
        if (!read_mapped(out, filled, loop))
            map_ = nullptr;  // from here on, everything the plain way
        if (loop)
            return loop_error();
    }
    while (filled < out.size()) {
        if (at_.data_left == 0) {
            if (map_ == nullptr && block_size_ >= 5 && !at_.plain_next) {
                if (!at_.adjacent && window_ != nullptr && block_size_ <= kMaxWindowBlock) {
                    // A jump: the window around it serves this block, and
                    // the next ones if they lie close by.
                    if (window_start_ > at_.current ||
                        at_.current - window_start_ + block_size_ > window_length_)
                        fill_window();
                } else {
                    if (auto r = read_run(out, filled); !r)
                        return r;
                    continue;
                }
            }
            at_.plain_next = false;
            if (auto r = enter_block(); !r)
                return r;
        }
        const std::size_t count =
            static_cast<std::size_t>(std::min<std::uint64_t>(at_.data_left, out.size() - filled));
        if (auto r = fetch(out.subspan(filled, count), at_.data_at); !r)
            return r;
        filled += count;
        take(count);
    }
    return {};
}

// The link of `block`, read on its own.
Result<std::uint32_t> ChainReader::link_of(std::uint32_t block) const {
    std::array<std::uint8_t, 4> link{};
    if (auto r = fetch(link, block); !r)
        return std::move(r).error();
    return load_u32_le(link.data());
}

// Where the chain first comes back to a block, given the length of its loop
// (the second half of Brent's method: two walkers that many links apart
// meet there), if it does so before step `limit`: the block, or nothing.
// Links that no longer read as before (the file changed meanwhile) give the
// read's error.
Result<std::optional<std::uint32_t>> ChainReader::first_return(std::uint64_t loop_length,
                                                               std::uint64_t limit) const {
    std::uint32_t tortoise = at_.watch.first();
    std::uint32_t hare = tortoise;
    for (std::uint64_t i = 0; i < loop_length; ++i) {
        auto link = link_of(hare);
        if (!link)
            return std::move(link).error();
        hare = *link;
    }
    // The first return is at step (start of the loop) + (its length).
    for (std::uint64_t start = 0; start + loop_length < limit; ++start) {
        if (tortoise == hare)
            return std::optional<std::uint32_t>(tortoise);
        auto a = link_of(tortoise);
        if (!a)
            return std::move(a).error();
        auto b = link_of(hare);
        if (!b)
            return std::move(b).error();
        tortoise = *a;
        hare = *b;
    }
    return std::optional<std::uint32_t>();
}

Result<void> ChainReader::finish() {
    LoopWatch& watch = at_.watch;
    // A chain whose blocks always lay further on cannot have come back.
    if (watch.ascending() || watch.visited() == 0)
        return {};
    // It went back at least once. A return within the blocks read is seen
    // by the watch within three times their number of steps, all of them
    // round the loop, through blocks read already; so follow the links on
    // (links only) that far. A link that leads out of the file, to 0 or to a
    // block never read ends the chain there: no return among the blocks read.
    const std::uint64_t used = watch.visited();
    std::uint32_t block = at_.next;
    while (block != 0 && block <= kLastDataOffset && watch.visited() < 3 * used + 3) {
        if (watch.visit(block)) {
            // Damage only if the first return lies among the blocks read.
            auto returned = first_return(watch.loop_length(), used);
            if (!returned)
                return std::move(returned).error();
            if (*returned)
                return loop_error(**returned);
            return {};
        }
        auto link = link_of(block);
        if (!link)
            return {};
        block = *link;
    }
    return {};
}

// The chain came back to a block it had passed, seen while reading it (the
// first return lies no further than the step where it was seen).
DatError ChainReader::loop_error() const {
    auto returned = first_return(at_.watch.loop_length(), at_.watch.visited());
    // Links that no longer read as they did (the file changed under us):
    // name the block where the return was seen.
    return loop_error(returned && *returned ? **returned : at_.current);
}

// The error naming the chain and the block it first came back to.
DatError ChainReader::loop_error(std::uint32_t block) const {
    return DatError::Corruption{format(
        "block chain at offset 0x%08X returns to its block at offset 0x%08X", offset_, block)};
}

}  // namespace detail

namespace {

// The stored bytes of compressed files are read here before they are
// expanded into the caller's vector; kept per thread so that a loop over many
// files allocates once, and let go when one file made it large.
constexpr std::size_t kKeptScratch = std::size_t{4} << 20;

struct StoredScratch {
    std::vector<std::uint8_t> bytes;
    void release_if_large() {
        if (bytes.capacity() > kKeptScratch)
            std::vector<std::uint8_t>().swap(bytes);
    }
};

thread_local StoredScratch stored_scratch;

std::uint32_t declared_size(std::span<const std::uint8_t> stored) noexcept {
    return detail::load_u32_le(stored.data());
}

}  // namespace

Result<std::vector<std::uint8_t>> DatDatabase::read_file_data(std::uint32_t offset,
                                                              std::uint32_t size) const {
    std::vector<std::uint8_t> buffer;
    if (auto r = read_file_data_into(offset, size, buffer); !r)
        return std::move(r).error();
    return buffer;
}

Result<void> DatDatabase::read_file_data_into(std::uint32_t offset, std::uint32_t size,
                                              std::vector<std::uint8_t>& out) const {
    // The chain can only gather bytes the file holds; refusing a larger size
    // here keeps a hostile entry from allocating gigabytes first.
    if (size == 0 || !holds(size)) {
        out.clear();
        return size == 0 ? Result<void>() : Result<void>(IoError::unexpected_eof());
    }
    // Resized from what it held: only growth is zero-filled, and then written.
    out.resize(size);
    // The window around jumps, kept per thread for the reads that are not
    // served from the mapping.
    thread_local std::vector<std::uint8_t> window;
    detail::ChainReader reader(file_.native_handle(), map_.get(), header.block_size, offset, size,
                               &window);
    if (auto r = reader.read_all(out); !r) {
        out.clear();
        return std::move(r).error();
    }
    return {};
}

Result<std::vector<std::uint8_t>> DatDatabase::get_file(std::uint32_t id) const {
    std::vector<std::uint8_t> out;
    if (auto r = get_file_into(id, out); !r)
        return std::move(r).error();
    return out;
}

Result<void> DatDatabase::get_file_into(std::uint32_t id, std::vector<std::uint8_t>& out) const {
    return read_file_into(id, out, false);
}

Result<std::vector<std::uint8_t>> DatDatabase::get_file_checked(std::uint32_t id) const {
    std::vector<std::uint8_t> out;
    if (auto r = get_file_checked_into(id, out); !r)
        return std::move(r).error();
    return out;
}

Result<void> DatDatabase::get_file_checked_into(std::uint32_t id,
                                                std::vector<std::uint8_t>& out) const {
    return read_file_into(id, out, true);
}

// The bytes of file `id`, expanded when stored compressed; `checked`, only
// when the expansion is exactly the size the payload declares.
Result<void> DatDatabase::read_file_into(std::uint32_t id, std::vector<std::uint8_t>& out,
                                         bool checked) const {
    const DatFileEntry* entry = files.find(id);
    if (entry == nullptr) {
        out.clear();
        return DatError::NotFound{id};
    }
    if (!entry->is_compressed())
        return read_file_data_into(entry->offset, entry->size, out);
    StoredScratch& scratch = stored_scratch;
    Result<void> r = read_file_data_into(entry->offset, entry->size, scratch.bytes);
    if (r && checked && scratch.bytes.size() < 4) {
        r = DatError::DecompressionFailed{id};
    } else if (r) {
        utils::decompress_lrs_into(scratch.bytes, out);
        if (checked && out.size() != declared_size(scratch.bytes))
            r = DatError::DecompressionFailed{id};
    }
    if (!r)
        out.clear();
    scratch.release_if_large();
    return r;
}

}  // namespace quarnel_dat
