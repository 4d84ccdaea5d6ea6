#pragma once

// An in-memory read position over a byte sequence. Every read advances the
// position; a read past the end fails with the reader's short-read error and
// leaves the position where it was.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "quarnel_dat/detail/little_endian.hpp"
#include "quarnel_dat/error.hpp"
#include "quarnel_dat/result.hpp"

namespace quarnel_dat {

class Cursor {
  public:
    /// Views `bytes`, which must outlive the cursor.
    explicit Cursor(std::span<const std::uint8_t> bytes) noexcept : view_(bytes) {}
    /// Owns `bytes`.
    explicit Cursor(std::vector<std::uint8_t>&& bytes) noexcept
        : owned_(std::move(bytes)), view_(owned_) {}

    // A moved vector keeps its buffer, so the view stays valid across moves;
    // a copy would need re-pointing, and nothing needs one.
    Cursor(Cursor&& other) noexcept
        : owned_(std::move(other.owned_)), view_(other.view_), position_(other.position_) {}
    Cursor& operator=(Cursor&& other) noexcept {
        // Moving a vector into itself empties it, which would leave the view dangling.
        if (this == &other)
            return *this;
        owned_ = std::move(other.owned_);
        view_ = other.view_;
        position_ = other.position_;
        return *this;
    }
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;

    std::span<const std::uint8_t> data() const noexcept { return view_; }
    std::size_t size() const noexcept { return view_.size(); }
    std::size_t position() const noexcept { return position_; }
    std::size_t remaining() const noexcept { return view_.size() - position_; }
    /// Moves to `position`, clamped to the end.
    void set_position(std::size_t position) noexcept {
        position_ = position < view_.size() ? position : view_.size();
    }

    Result<std::uint8_t, ReaderError> read_u8() noexcept {
        if (remaining() < 1)
            return ReaderError::unexpected_eof();
        return view_[position_++];
    }

    Result<std::uint16_t, ReaderError> read_u16_le() noexcept {
        if (remaining() < 2)
            return ReaderError::unexpected_eof();
        const std::uint8_t* p = view_.data() + position_;
        position_ += 2;
        return detail::load_u16_le(p);
    }

    Result<std::uint32_t, ReaderError> read_u32_le() noexcept {
        if (remaining() < 4)
            return ReaderError::unexpected_eof();
        const std::uint8_t* p = view_.data() + position_;
        position_ += 4;
        return detail::load_u32_le(p);
    }

    /// Which error a byte read gives when the source is too short: a stream's
    /// early end ("failed to fill whole buffer"), or a fixed-count byte field's
    /// ("not enough bytes in reader").
    enum class ShortRead { Eof, NotEnoughBytes };

    /// The next `count` bytes, as a view into the cursor's data.
    Result<std::span<const std::uint8_t>, ReaderError> read_bytes(
        std::size_t count, ShortRead when_short = ShortRead::Eof) noexcept {
        if (remaining() < count) {
            return when_short == ShortRead::Eof ? ReaderError::unexpected_eof()
                                                : ReaderError::not_enough_bytes();
        }
        auto out = view_.subspan(position_, count);
        position_ += count;
        return out;
    }

  private:
    std::vector<std::uint8_t> owned_;
    std::span<const std::uint8_t> view_;
    std::size_t position_ = 0;
};

}  // namespace quarnel_dat
