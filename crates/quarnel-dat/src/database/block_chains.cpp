// Payloads: the chain reader, `read_file_data` on top of it, and `get_file`,
// which looks the id up and expands what is stored compressed.

#include "database/block_chains.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "detail/format.hpp"
#include "quarnel_dat/decompress.hpp"
#include "quarnel_dat/database.hpp"
#include "quarnel_dat/detail/little_endian.hpp"
#include "detail/read_at.hpp"

namespace quarnel_dat {

namespace detail {

namespace {

// Largest stretch of the file fetched ahead in one positioned read.
constexpr std::size_t kWindowLimit = 64 * 1024;

}  // namespace

Result<void> ChainReader::read(std::uint32_t offset, std::span<std::uint8_t> out) {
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
            return DatError::Corruption{
                format("block at offset 0x%08X has no 32-bit offset for its data part", current)};
        }
        const std::uint32_t data_offset = current + 4;

        if (next_address == 0) {
            // The last block carries everything that is left, even more
            // than a block's data part.
            if (auto r = fetch(out.subspan(buffer_offset, remaining), data_offset); !r)
                return std::move(r).error();
            return {};
        }
        if (block_size_ < 5) {
            return DatError::Corruption{
                format("block size %u leaves no room for data in a chain of blocks", block_size_)};
        }
        const std::size_t to_read = std::min<std::size_t>(remaining, block_size_ - 4U);
        if (auto r = fetch(out.subspan(buffer_offset, to_read), data_offset); !r)
            return std::move(r).error();
        buffer_offset += to_read;
        remaining -= to_read;
        adjacent = static_cast<std::uint64_t>(next_address) ==
                   static_cast<std::uint64_t>(current) + block_size_;
        current = next_address;
    }
    return {};
}

// Fetches the file ahead of a block whose `next_address` the window does
// not hold: the rest of the chain as if its blocks were adjacent, or just
// this block when the chain has been jumping around.
void ChainReader::refill(std::uint32_t current, std::size_t remaining, bool adjacent) {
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
    auto got = read_at_most(file_, std::span(scratch_).first(want), current);
    // On an error the window stays empty and the exact reads that follow
    // meet (and report) the same error.
    if (got)
        window_length_ = *got;
}

// The bytes at `offset`: from the window as far as it holds them, the rest
// by an exact positioned read.
Result<void, IoError> ChainReader::fetch(std::span<std::uint8_t> out, std::uint64_t offset) {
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
    out.clear();
    if (size == 0)
        return {};
    // The chain can only gather bytes the file holds; refusing a larger size
    // here keeps a hostile entry from allocating gigabytes first.
    if (!holds(size))
        return IoError::unexpected_eof();
    out.resize(size);
    std::vector<std::uint8_t> scratch;
    detail::ChainReader reader(file_, header.block_size, scratch);
    if (auto r = reader.read(offset, out); !r) {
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
    const DatFileEntry* entry = files.find(id);
    if (entry == nullptr) {
        out.clear();
        return DatError::NotFound{id};
    }
    if (!entry->is_compressed())
        return read_file_data_into(entry->offset, entry->size, out);
    StoredScratch& scratch = stored_scratch;
    auto r = read_file_data_into(entry->offset, entry->size, scratch.bytes);
    if (r)
        out = utils::decompress_lrs(scratch.bytes);
    else
        out.clear();
    scratch.release_if_large();
    return r;
}

Result<std::vector<std::uint8_t>> DatDatabase::get_file_checked(std::uint32_t id) const {
    std::vector<std::uint8_t> out;
    if (auto r = get_file_checked_into(id, out); !r)
        return std::move(r).error();
    return out;
}

Result<void> DatDatabase::get_file_checked_into(std::uint32_t id,
                                                std::vector<std::uint8_t>& out) const {
    const DatFileEntry* entry = files.find(id);
    if (entry == nullptr) {
        out.clear();
        return DatError::NotFound{id};
    }
    if (!entry->is_compressed())
        return read_file_data_into(entry->offset, entry->size, out);
    StoredScratch& scratch = stored_scratch;
    Result<void> r = read_file_data_into(entry->offset, entry->size, scratch.bytes);
    if (r) {
        if (scratch.bytes.size() < 4) {
            r = DatError::DecompressionFailed{id};
        } else {
            out = utils::decompress_lrs(scratch.bytes);
            if (out.size() != declared_size(scratch.bytes))
                r = DatError::DecompressionFailed{id};
        }
    }
    if (!r)
        out.clear();
    scratch.release_if_large();
    return r;
}

}  // namespace quarnel_dat
