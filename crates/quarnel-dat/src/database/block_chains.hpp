#pragma once

// Reading block chains: every payload of an archive, directory nodes
// included, is a chain of fixed-size blocks linked by their first four bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quarnel_dat/error.hpp"
#include "quarnel_dat/file.hpp"
#include "quarnel_dat/result.hpp"

namespace quarnel_dat::detail {

/// Follows a block chain exactly as the plain algorithm does (one 4-byte
/// read of `next_address` and one read of the data part per block), but
/// serves those reads from a window of the file fetched ahead whenever the
/// window holds the whole range. Blocks that lie next to each other, the
/// common case, then cost one system call together. A read that the window
/// cannot serve is issued as an exact positioned read of that very range, so
/// the bytes and every error (early end of file, operating-system errors) are
/// those of the plain algorithm; the window only ever holds bytes read from
/// the file.
class ChainReader {
  public:
    /// `scratch` holds the window; several readers in turn may share one.
    ChainReader(const File& file, std::uint32_t block_size, std::vector<std::uint8_t>& scratch)
        : file_(file), block_size_(block_size), scratch_(scratch) {}

    /// Fills `out` with the payload of the chain whose first block is at `offset`.
    Result<void> read(std::uint32_t offset, std::span<std::uint8_t> out);

  private:
    bool window_holds(std::uint64_t offset, std::size_t length) const noexcept {
        return offset >= window_start_ && offset - window_start_ <= window_length_ &&
               length <= window_length_ - (offset - window_start_);
    }
    void refill(std::uint32_t current, std::size_t remaining, bool adjacent);
    Result<void, IoError> fetch(std::span<std::uint8_t> out, std::uint64_t offset);

    const File& file_;
    std::uint32_t block_size_;
    std::vector<std::uint8_t>& scratch_;
    std::uint64_t window_start_ = 0;
    std::size_t window_length_ = 0;
};

}  // namespace quarnel_dat::detail
