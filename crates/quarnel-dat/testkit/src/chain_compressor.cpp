/*
 * Encodes bytes as literals and back-references, using hash chains kept in a 4096-slot ring.
 * `Chains` indexes positions by their first two or three bytes and returns the longest earlier
 * match within 4095 bytes. `Writer` buffers up to eight tokens and emits them behind one control
 * byte. `compress_lrs_chained` writes the input size as four little-endian bytes, then the tokens,
 * choosing matches either greedily or with a one-step lazy look-ahead. Every position must be
 * passed to `find` before `insert`, so a position never matches itself.
 */
#include "quarnel_dat/testkit/chain_compressor.hpp"

#include <algorithm>
#include <array>

#include "quarnel_dat/testkit/record_encoder.hpp"

namespace quarnel_dat::testkit {

namespace {

constexpr std::size_t kRing = 4096;
constexpr std::size_t kMaxDistance = kRing - 1;
// The longest match is 17 bytes because a token stores length minus 2 in four bits.
constexpr std::size_t kLongest = 17;
constexpr std::size_t kHashBits = 12;
constexpr std::int32_t kNone = -1;

class Chains {
  public:
    // `data` must outlive the object; only a span is kept.
    Chains(std::span<const std::uint8_t> data, std::size_t min_match, std::size_t max_chain)
        : data_(data), min_match_(min_match), max_chain_(max_chain) {
        head_.fill(kNone);
        prev_.fill(kNone);
    }

    struct Match {
        std::size_t length = 0;
        std::size_t distance = 0;
    };

    // The longest match at `at` among the positions inserted so far.
    Match find(std::size_t at) const {
        Match best;
        if (at + min_match_ > data_.size())
            return best;
        const std::size_t most = std::min(kLongest, data_.size() - at);
        std::int32_t candidate = head_[hash(at)];
        // At most `max_chain` candidates are examined, newest first, and the walk stops at the
        // first one farther back than `kMaxDistance`.
        for (std::size_t tries = max_chain_; candidate != kNone && tries > 0; --tries) {
            const auto from = static_cast<std::size_t>(candidate);
            // Positions 4096 apart share a `prev_` slot. A slot is only read after this distance
            // check, and every inserted position is below `at`, so the slot has not yet been
            // overwritten by a newer position.
            if (at - from > kMaxDistance)
                break;
            // Only a candidate that beats the best so far is worth comparing.
            if (best.length == 0 || data_[from + best.length] == data_[at + best.length]) {
                std::size_t length = 0;
                while (length < most && data_[from + length] == data_[at + length])
                    ++length;
                if (length > best.length) {
                    best = {length, at - from};
                    if (length == most)
                        break;
                }
            }
            candidate = prev_[from % kRing];
        }
        // Matches shorter than `min_match` are reported as length 0, meaning "emit a literal".
        if (best.length < min_match_)
            best = {};
        return best;
    }

    void insert(std::size_t at) {
        // The last `min_match - 1` positions have too few bytes to hash and are never entered.
        if (at + min_match_ > data_.size())
            return;
        const std::size_t h = hash(at);
        prev_[at % kRing] = head_[h];
        head_[h] = static_cast<std::int32_t>(at);
    }

  private:
    std::size_t hash(std::size_t at) const {
        // Hashes two bytes, or three when `min_match` is 3, so positions with equal leading bytes
        // land in the same chain.
        std::uint32_t v = data_[at] | static_cast<std::uint32_t>(data_[at + 1]) << 8;
        if (min_match_ > 2)
            v |= static_cast<std::uint32_t>(data_[at + 2]) << 16;
        return (v * 0x9E3779B1U) >> (32 - kHashBits);
    }

    std::span<const std::uint8_t> data_;
    std::size_t min_match_;
    std::size_t max_chain_;
    std::array<std::int32_t, std::size_t{1} << kHashBits> head_;
    std::array<std::int32_t, kRing> prev_;
};

// Tokens go out eight at a time behind their control byte, which is filled
// in when the eighth is written.
class Writer {
  public:
    explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
    // The destructor writes out any partial group, so the output is only complete once the
    // `Writer` is destroyed.
    ~Writer() { flush(); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void literal(std::uint8_t byte) {
        // `pending_` holds 16 bytes because eight tokens use at most two bytes each.
        pending_[size_++] = byte;
        next(false);
    }
    void match(std::size_t distance, std::size_t length) {
        pending_[size_++] = static_cast<std::uint8_t>(distance);
        // Distance uses 12 bits and the length is stored as length minus 2. For example, distance
        // 300 and length 5 give the bytes 44 and 0x13.
        pending_[size_++] = static_cast<std::uint8_t>((distance >> 8) << 4 | (length - 2));
        next(true);
    }

  private:
    void next(bool is_match) {
        control_ = static_cast<std::uint8_t>(control_ << 1 | (is_match ? 1 : 0));
        if (++count_ == 8)
            flush();
    }
    void flush() {
        if (count_ == 0)
            return;
        // Shifts the bits up so the first token sits in the most significant bit. For example, the
        // tokens literal, match, literal give 0b010 << 5 = 0x40.
        out_.push_back(static_cast<std::uint8_t>(control_ << (8 - count_)));
        out_.insert(out_.end(), pending_.begin(), pending_.begin() + size_);
        control_ = 0;
        count_ = 0;
        size_ = 0;
    }

    std::vector<std::uint8_t>& out_;
    std::array<std::uint8_t, 16> pending_{};
    std::size_t size_ = 0;
    unsigned control_ = 0;
    unsigned count_ = 0;
};

}  // namespace

std::vector<std::uint8_t> compress_lrs_chained(std::span<const std::uint8_t> input,
                                               ChainLrsOptions options) {
    // The match minimum is clamped to 2 or 3, the only key widths `Chains::hash` supports.
    const std::size_t min_match = std::clamp<std::size_t>(options.min_match, 2, 3);
    std::vector<std::uint8_t> out;
    put_u32_le(out, static_cast<std::uint32_t>(input.size()));
    {
        Writer writer(out);
        Chains chains(input, min_match, std::max<std::size_t>(options.max_chain, 1));
        // Positions inside a written match go into the chains too.
        const auto skip = [&](std::size_t from, std::size_t to) {
            for (std::size_t at = from; at < to; ++at)
                chains.insert(at);
        };
        if (!options.lazy) {
            for (std::size_t at = 0; at < input.size();) {
                const auto found = chains.find(at);
                if (found.length == 0) {
                    writer.literal(input[at]);
                    skip(at, at + 1);
                    ++at;
                } else {
                    writer.match(found.distance, found.length);
                    skip(at, at + found.length);
                    at += found.length;
                }
            }
        } else {
            // `held`: the match found one byte back, not written yet.
            Chains::Match held;
            bool holding = false;
            for (std::size_t at = 0; at < input.size();) {
                const auto found = chains.find(at);
                chains.insert(at);
                // A held match from `at - 1` wins unless the match at `at` is longer. Positions
                // `at - 1` and `at` are already inserted, so the skip starts at `at + 1`. For
                // example, held length 3 at 9 and found length 3 at 10 writes the held match and
                // moves `at` to 12.
                if (holding && held.length != 0 && found.length <= held.length) {
                    writer.match(held.distance, held.length);
                    skip(at + 1, at - 1 + held.length);
                    at = at - 1 + held.length;
                    holding = false;
                    continue;
                }
                // The held match lost or was empty, so its first byte goes out as a literal.
                if (holding)
                    writer.literal(input[at - 1]);
                if (found.length >= options.lazy_below) {
                    writer.match(found.distance, found.length);
                    skip(at + 1, at + found.length);
                    at += found.length;
                    holding = false;
                    continue;
                }
                held = found;
                holding = true;
                ++at;
            }
            // A match held at the last byte is always empty, because `find` needs `min_match`
            // bytes, so that byte is written as a literal.
            if (holding)
                writer.literal(input[input.size() - 1]);
        }
    }
    return out;
}

}  // namespace quarnel_dat::testkit
