#pragma once

// Reading block chains: every payload of an archive, directory nodes
// included, is a chain of fixed-size blocks linked by their first four bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/platform.hpp"
#include "quarnel_dat/error.hpp"
#include "quarnel_dat/file.hpp"
#include "quarnel_dat/result.hpp"

namespace quarnel_dat::detail {

/// The archive mapped into memory, where it can be: payload bytes are then
/// copied out of the mapping instead of read with a system call each. Bytes
/// outside the mapping (the file grew, or they lie in its last page), or
/// that the system cannot deliver (it shrank), are read the usual way, which
/// reports what went wrong.
class MappedArchive {
  public:
    /// The first `length` bytes of the file mapped, or nothing.
    static std::unique_ptr<MappedArchive> map(const File& file, std::uint64_t length);
    ~MappedArchive();
    MappedArchive(const MappedArchive&) = delete;
    MappedArchive& operator=(const MappedArchive&) = delete;

    const platform::MappedView& view() const noexcept { return view_; }
    /// Whether the mapping serves the `size` bytes at `offset`.
    bool serves(std::uint64_t offset, std::uint64_t size) const noexcept {
        return offset <= view_.copyable && size <= view_.copyable - offset;
    }
    /// Copies the bytes at `offset`; false when the mapping does not serve
    /// them or they could not be read.
    bool copy(std::span<std::uint8_t> out, std::uint64_t offset) const noexcept;

  private:
    explicit MappedArchive(platform::MappedView view) noexcept : view_(view) {}

    platform::MappedView view_;
};

/// Watches the blocks of one chain go by for a return to a block already
/// passed, in constant memory (Brent's cycle finding on the block offsets:
/// the next block depends only on the current one, so one return means the
/// chain goes round from there on).
class LoopWatch {
  public:
    /// Notes the next block of the chain; true when it is a block the chain
    /// passed before (a return is seen within three times its own distance
    /// from the start, not always at once).
    bool visit(std::uint32_t block) noexcept {
        if (visited_ == 0) {
            first_ = tortoise_ = last_ = block;
            visited_ = 1;
            return false;
        }
        ascending_ = ascending_ && block > last_;
        last_ = block;
        ++visited_;
        ++lambda_;
        if (block == tortoise_)
            return true;
        if (lambda_ == power_) {
            tortoise_ = block;
            power_ *= 2;
            lambda_ = 0;
        }
        return false;
    }

    /// Every block so far lay after the one before: none can have come twice.
    bool ascending() const noexcept { return ascending_; }
    std::uint64_t visited() const noexcept { return visited_; }
    std::uint32_t first() const noexcept { return first_; }
    /// After `visit` returned true: the number of blocks in the loop.
    std::uint64_t loop_length() const noexcept { return lambda_; }

  private:
    std::uint32_t first_ = 0;
    std::uint32_t tortoise_ = 0;
    std::uint32_t last_ = 0;
    std::uint64_t visited_ = 0;
    std::uint64_t power_ = 1;
    std::uint64_t lambda_ = 0;
    bool ascending_ = true;
};

/// Follows one block chain and hands out its payload in order, in as many
/// pieces as the caller likes. The bytes and every error are those of the
/// plain algorithm (a 4-byte read of `next_address` and a read of the data
/// part per block), and a chain that returns to a block it already passed
/// is `DatError::Corruption`. Only the way the bytes are fetched differs:
/// from the mapping of the archive where there is one, a whole stretch of
/// the chain at a time; else, where blocks follow one another (the common
/// case), a run of them with one scattered read, the links into a small
/// array and the data straight into its place; where the chain jumps, a
/// window of the file around the block it jumps to, which often holds the
/// blocks after it too. Any surprise (a link elsewhere, bytes the mapping or
/// the window does not serve, an end of file, an error) falls back to the
/// plain reads from that block on.
class ChainReader {
  public:
    /// The chain of `size` payload bytes whose first block is at `offset`.
    /// `map`, when there is one, serves whatever bytes it holds; else
    /// `window`, when given, holds the stretches read around jumps (its
    /// storage is reused by every reader given it in turn).
    ChainReader(File::NativeHandle file, const MappedArchive* map, std::uint32_t block_size,
                std::uint32_t offset, std::uint32_t size,
                std::vector<std::uint8_t>* window = nullptr) noexcept
        : file_(file), map_(map), window_(window), block_size_(block_size), offset_(offset) {
        at_.current = offset;
        at_.remaining = size;
    }

    /// Payload bytes not yet handed out.
    std::uint64_t remaining() const noexcept { return at_.remaining; }

    /// Fills `out` with the next `out.size()` payload bytes (at most
    /// `remaining()`). After an error the reader is spent.
    Result<void> read(std::span<std::uint8_t> out);

    /// Once every byte is read: makes sure the chain did not return to a
    /// block it had passed where the watch has not seen it yet.
    Result<void> finish();

    /// Fills `out` with the whole payload of the chain and checks it.
    Result<void> read_all(std::span<std::uint8_t> out) {
        if (auto r = read(out); !r)
            return r;
        return finish();
    }

  private:
    static constexpr std::size_t kRunBlocks = 256;

    // Where the reader stands; copied to go back when the mapping fails.
    struct Position {
        std::uint32_t current = 0;    // the block being read, or the next one to enter
        std::uint32_t next = 0;       // its next_address, once entered
        std::uint64_t remaining = 0;  // payload bytes not yet handed out
        std::uint64_t data_left = 0;  // of them, in the block entered
        std::uint64_t data_at = 0;    // where those lie in the file
        bool adjacent = true;         // the chain has so far run through adjacent blocks
        bool plain_next = false;      // enter the next block with plain reads
        LoopWatch watch;
    };
    struct MappedStretch;

    Result<void> enter_block();
    void take(std::size_t bytes) noexcept;
    bool read_mapped(std::span<std::uint8_t> out, std::size_t& filled, bool& loop) noexcept;
    static bool walk_mapped(void* stretch) noexcept;
    Result<void> read_run(std::span<std::uint8_t> out, std::size_t& filled);
    Result<std::optional<std::uint32_t>> first_return(std::uint64_t loop_length,
                                                      std::uint64_t limit) const;
    DatError loop_error() const;
    DatError loop_error(std::uint32_t block) const;
    Result<std::uint32_t> link_of(std::uint32_t block) const;
    Result<void> fetch(std::span<std::uint8_t> out, std::uint64_t offset) const;
    void fill_window();

    File::NativeHandle file_;
    const MappedArchive* map_;
    std::vector<std::uint8_t>* window_;
    std::uint64_t window_start_ = 0;
    std::size_t window_length_ = 0;
    std::uint32_t block_size_;
    std::uint32_t offset_;
    Position at_;
    std::array<std::array<std::uint8_t, 4>, kRunBlocks> links_{};
};

}  // namespace quarnel_dat::detail
