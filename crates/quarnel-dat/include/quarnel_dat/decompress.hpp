#pragma once

// Expansion of the payloads an archive stores compressed.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace quarnel_dat::utils {

/// Expands a compressed payload: a little-endian output size, then a token
/// stream of literals and back-references. Never fails; the result may be
/// shorter than the declared size when the stream ends early.
///
/// Contract, whatever the input (truncated, damaged, hostile):
/// - it reads only the bytes of `input` and writes only into the vector it
///   returns: no token, distance or declared size makes it touch memory
///   outside them;
/// - the result is byte for byte the one-byte-at-a-time decoding (an input
///   shorter than 4 bytes comes back unchanged), and never longer than the
///   declared size;
/// - it reserves storage once and never more than the token stream can
///   produce (8.5 bytes per stream byte, plus 17), so a declared size of up
///   to 4 GiB costs only what the stream backs.
std::vector<std::uint8_t> decompress_lrs(std::span<const std::uint8_t> input);

/// The same expansion, written into `out`: it ends up holding exactly what
/// `decompress_lrs(input)` returns. Its storage is reused, so a loop over
/// many payloads allocates only when one needs more than any before it; when
/// it has to grow, it grows once, and never beyond what the stream can
/// produce. `input` must not lie in `out`'s storage.
void decompress_lrs_into(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out);

/// Expands a compressed payload handed in pieces, giving its output in
/// pieces, with memory bounded whatever the declared size (its window of
/// recent output plus a working buffer, about 70 KiB in all).
///
/// The output, all pieces together, is byte for byte `decompress_lrs` of all
/// the input together, however the input is cut. The usual loop:
///
///     LrsDecoder decoder;
///     while (!decoder.done() && (piece = read_more())) {
///         decoder.feed(piece);
///         for (auto out = decoder.next(); !out.empty(); out = decoder.next())
///             consume(out);
///     }
///     decoder.finish();
///     for (auto out = decoder.next(); !out.empty(); out = decoder.next())
///         consume(out);
///
/// All memory is allocated by the constructor. A moved-from decoder may only
/// be destroyed or assigned to.
class LrsDecoder {
  public:
    LrsDecoder();
    LrsDecoder(LrsDecoder&&) noexcept;
    LrsDecoder& operator=(LrsDecoder&&) noexcept;
    ~LrsDecoder();

    /// Hands over the next stored bytes of the payload (its first bytes are the
    /// 4-byte declared size). They must stay valid until `next()` has returned
    /// an empty piece. Bytes fed after decoding has stopped are ignored.
    /// Feeding again before `next()` has returned an empty piece, or after
    /// `finish()`, throws std::logic_error.
    void feed(std::span<const std::uint8_t> input);

    /// Says that no more input will come.
    void finish();

    /// Output decoded from what was fed so far, valid until the next call of
    /// any member. Empty once everything fed is used up (feed more, or finish),
    /// or once decoding is over.
    std::span<const std::uint8_t> next();

    /// Decoding is over: the declared size is reached, an end marker or a
    /// back-reference with nothing before it stopped it, or finish() was
    /// called and all output handed out. Later input cannot change the output.
    bool done() const noexcept;

    /// The declared size, once its 4 bytes have been fed.
    std::optional<std::uint32_t> declared_size() const noexcept;

    /// Output bytes handed out so far.
    std::uint64_t produced() const noexcept;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quarnel_dat::utils
