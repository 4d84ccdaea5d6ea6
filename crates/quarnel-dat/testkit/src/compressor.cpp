/*
 * Provides the tools that test the compressed format: a compressor, a literal-only encoder, a
 * random stream generator and a reference decoder. The format is a four-byte little-endian output
 * size followed by groups of up to eight tokens. Each group opens with a control byte whose bits,
 * most significant first, mark each token as a literal (0) or a back-reference (1). `compress_lrs`
 * feeds a `MatchFinder` positions in order through `insert_until` and emits through `TokenWriter`.
 * `random_lrs_input` builds malformed and well-formed streams alike for the decoder.
 * `reference_decompress_lrs` decodes them with fixed rules for every malformed case.
 */
#include "quarnel_dat/testkit/compressor.hpp"

#include <algorithm>

#include "quarnel_dat/testkit/record_encoder.hpp"

namespace quarnel_dat::testkit {

namespace {

constexpr std::size_t kMaxMatch = 17;
constexpr std::size_t kMaxDistance = 4095;
constexpr std::size_t kHashBits = 14;
// At most 48 chain candidates are compared per position, in addition to the distance-1 run check.
constexpr std::size_t kChainDepth = 48;
constexpr std::uint32_t kNoPosition = 0xFFFFFFFFU;

// Collects tokens into groups of eight behind their control byte.
class TokenWriter {
  public:
    explicit TokenWriter(std::vector<std::uint8_t>& out) : out_(out) {}

    void literal(std::uint8_t byte) {
        start_token(false);
        out_.push_back(byte);
    }
    void reference(std::size_t distance, std::size_t length) {
        start_token(true);
        out_.push_back(static_cast<std::uint8_t>(distance & 0xFF));
        out_.push_back(static_cast<std::uint8_t>(((distance >> 8) << 4) | (length - 2)));
    }

  private:
    // Reserves a zero control byte when a group starts, then sets this token's bit in place. No
    // final flush is needed. For example, a reference followed by a literal leaves 0x80.
    void start_token(bool reference) {
        if (mask_ == 0) {
            control_at_ = out_.size();
            out_.push_back(0);
            mask_ = 0x80;
        }
        if (reference)
            out_[control_at_] = static_cast<std::uint8_t>(out_[control_at_] | mask_);
        mask_ = static_cast<std::uint8_t>(mask_ >> 1);
    }

    std::vector<std::uint8_t>& out_;
    std::size_t control_at_ = 0;
    std::uint8_t mask_ = 0;
};

struct Match {
    std::size_t length = 0;
    std::size_t distance = 0;
};

// Finds the longest earlier match at a position through hash chains keyed by
// the first `min_match` bytes (exactly for two bytes, hashed for three).
class MatchFinder {
  public:
    // With a minimum of 2 the key is the two bytes themselves (65536 heads); with 3 it is a 14-bit
    // hash. `previous_` is indexed by absolute position, so chains never wrap.
    MatchFinder(std::span<const std::uint8_t> input, std::size_t min_match)
        : input_(input),
          min_match_(min_match),
          head_(std::size_t{1} << (min_match == 2 ? 16 : kHashBits), kNoPosition),
          previous_(input.size(), kNoPosition) {}

    // Enters every position before `position` into the chains.
    void insert_until(std::size_t position) {
        // `inserted_` only moves forward, so repeated or smaller arguments insert nothing new.
        for (; inserted_ < position; ++inserted_) {
            if (inserted_ + min_match_ > input_.size())
                continue;
            const std::uint32_t k = key(inserted_);
            previous_[inserted_] = head_[k];
            head_[k] = static_cast<std::uint32_t>(inserted_);
        }
    }

    // The longest match at `i` against the positions entered so far;
    // length 0 when none reaches `min_match`.
    Match longest(std::size_t i) const {
        Match best;
        // At the end of the input `max_length` is below `min_match`, so the call returns no match
        // without reading past the data.
        const std::size_t max_length = std::min(kMaxMatch, input_.size() - i);
        if (max_length < min_match_)
            return best;
        // A run of one byte is common and the hash chain would find it late.
        if (i > 0) {
            std::size_t length = 0;
            // Compares against the single preceding byte; the decoder's byte-by-byte copy at
            // distance 1 repeats that byte up to 17 times.
            while (length < max_length && input_[i + length] == input_[i - 1])
                ++length;
            if (length >= min_match_)
                best = {length, 1};
        }
        std::uint32_t candidate = head_[key(i)];
        // Ends once a match reaches `max_length`, since no candidate can do better.
        for (std::size_t depth = 0;
             candidate != kNoPosition && depth < kChainDepth && best.length < max_length;
             ++depth, candidate = previous_[candidate]) {
            const std::size_t distance = i - candidate;
            if (distance > kMaxDistance)
                break;
            std::size_t length = 0;
            while (length < max_length && input_[candidate + length] == input_[i + length])
                ++length;
            if (length > best.length)
                best = {length, distance};
        }
        if (best.length < min_match_)
            best = {};
        return best;
    }

  private:
    std::uint32_t key(std::size_t i) const {
        const std::uint8_t* p = input_.data() + i;
        if (min_match_ == 2)
            return static_cast<std::uint32_t>(p[0] | (p[1] << 8));
        const std::uint32_t v = static_cast<std::uint32_t>(p[0]) |
                                (static_cast<std::uint32_t>(p[1]) << 8) |
                                (static_cast<std::uint32_t>(p[2]) << 16);
        return (v * 2654435761U) >> (32 - kHashBits);
    }

    std::span<const std::uint8_t> input_;
    std::size_t min_match_;
    std::vector<std::uint32_t> head_;
    std::vector<std::uint32_t> previous_;
    std::size_t inserted_ = 0;
};

}  // namespace

std::vector<std::uint8_t> compress_lrs(std::span<const std::uint8_t> input, LrsOptions options) {
    // Clamped to 2 or 3, the two key widths `MatchFinder::key` handles.
    const std::size_t min_match = std::clamp<std::size_t>(options.min_match, 2, 3);
    std::vector<std::uint8_t> out;
    // This is the all-literal worst case: header, one byte per input byte, and one control byte
    // per eight. For n=20 that is 4 + 20 + 2 + 1 = 27, and the actual all-literal size is 4 + 20 +
    // 3.
    out.reserve(4 + input.size() + input.size() / 8 + 1);
    put_u32_le(out, static_cast<std::uint32_t>(input.size()));
    TokenWriter writer(out);
    MatchFinder finder(input, min_match);

    std::size_t i = 0;
    finder.insert_until(i);
    Match match = finder.longest(i);
    while (i < input.size()) {
        // Only a strict improvement at `i + 1` defers the match. The deferred match is tested
        // again on the next pass. For example, length 3 at i and 5 at i+1 gives a literal, then
        // the length-5 match is considered at i+1.
        if (match.length != 0 && options.lazy && i + 1 < input.size()) {
            // One step of lazy matching: a longer match one byte on is worth
            // a literal here.
            finder.insert_until(i + 1);
            const Match next = finder.longest(i + 1);
            if (next.length > match.length) {
                writer.literal(input[i]);
                ++i;
                match = next;
                continue;
            }
        }
        if (match.length != 0) {
            writer.reference(match.distance, match.length);
            i += match.length;
        } else {
            writer.literal(input[i]);
            ++i;
        }
        // Positions covered by the written token enter the chains before the next search, so later
        // matches can point into them.
        finder.insert_until(i);
        match = finder.longest(i);
    }
    return out;
}

// Control bytes come out as zero, and the output size equals the input length.
std::vector<std::uint8_t> store_lrs_literals(std::span<const std::uint8_t> input) {
    std::vector<std::uint8_t> out;
    out.reserve(4 + input.size() + input.size() / 8 + 1);
    put_u32_le(out, static_cast<std::uint32_t>(input.size()));
    TokenWriter writer(out);
    for (const std::uint8_t byte : input)
        writer.literal(byte);
    return out;
}

// `max_groups` must be at least 1 because it is used as a modulus. Each stream gets its own
// back-reference density of `backref_share`/256 per control bit, and its own choice of sticky
// offsets.
std::vector<std::uint8_t> random_lrs_input(std::mt19937& engine, std::size_t max_groups) {
    const auto random = [&engine] { return static_cast<std::uint32_t>(engine()); };
    const unsigned backref_share = random() % 256;  // control byte density
    const std::size_t groups = random() % max_groups;
    const bool sticky = random() % 2 == 0;
    std::uint32_t last_offset = 1 + random() % 15;
    std::vector<std::uint8_t> stream;
    for (std::size_t g = 0; g < groups; ++g) {
        std::uint8_t control = 0;
        for (int bit = 0; bit < 8; ++bit) {
            if (random() % 256 < backref_share)
                control = static_cast<std::uint8_t>(control | (0x80 >> bit));
        }
        // One group in eight is forced to all literals.
        if (random() % 8 == 0)
            control = 0;
        stream.push_back(control);
        for (int bit = 0; bit < 8; ++bit) {
            if ((control & (0x80 >> bit)) == 0) {
                stream.push_back(static_cast<std::uint8_t>(random()));
                continue;
            }
            std::uint32_t offset = 0;
            switch (random() % 6) {
                case 0:
                    offset = 1;
                    break;
                case 1:
                    offset = 2 + random() % 6;
                    break;
                case 2:
                    offset = 8 + random() % 8;
                    break;
                case 3:
                    offset = 16 + random() % 64;
                    break;
                case 4:
                    // Values up to 4095 can reach before the start of the output or be 0, which
                    // exercises the decoder's stop and clamp rules.
                    offset = random() % 4096;
                    break;  // may be 0 or before the start
                default:
                    offset = 1 + random() % 300;
                    break;
            }
            // Runs of copies at one distance, as repeated patterns give.
            if (sticky && random() % 4 != 0)
                offset = last_offset;
            last_offset = offset;
            if (random() % 500 == 0)
                offset = 0;
            // Any four-bit value is valid and decodes to a length of 2 to 17.
            const auto length_bits = static_cast<std::uint8_t>(random() % 16);
            stream.push_back(static_cast<std::uint8_t>(offset));
            stream.push_back(static_cast<std::uint8_t>((offset >> 8) << 4 | length_bits));
        }
    }
    if (!stream.empty() && random() % 3 == 0)
        stream.resize(random() % stream.size());
    std::uint32_t output_size = 0;
    switch (random() % 4) {
        case 0:
            output_size = random() % 64;
            break;
        case 1:
            output_size = random() % 20'000;
            break;
        case 2:
            output_size = 0xFFFFFFFF;
            break;
        default:
            // The declared output size is either small, moderate, the 32-bit maximum, or 0 to 8
            // times the stream length, so it often disagrees with what the stream actually yields.
            output_size = static_cast<std::uint32_t>(stream.size() * (random() % 9));
            break;
    }
    std::vector<std::uint8_t> input;
    input.reserve(4 + stream.size());
    put_u32_le(input, output_size);
    input.insert(input.end(), stream.begin(), stream.end());
    // The first token is often a literal, so back-references have bytes to copy.
    if (input.size() > 5 && random() % 2 == 0)
        input[4] &= 0x7F;
    return input;
}

std::vector<std::uint8_t> reference_decompress_lrs(std::span<const std::uint8_t> input) {
    // Input too short to hold the size header is returned unchanged.
    if (input.size() < 4)
        return std::vector<std::uint8_t>(input.begin(), input.end());
    const std::uint32_t output_size =
        static_cast<std::uint32_t>(input[0]) | (static_cast<std::uint32_t>(input[1]) << 8) |
        (static_cast<std::uint32_t>(input[2]) << 16) | (static_cast<std::uint32_t>(input[3]) << 24);
    const std::span<const std::uint8_t> stream = input.subspan(4);

    std::vector<std::uint8_t> output;
    // Each two stream bytes yield at most 17 output bytes, which caps the reservation when the
    // header claims up to 0xFFFFFFFF.
    output.reserve(std::min<std::size_t>(output_size, stream.size() / 2 * 17 + 17));
    std::uint8_t control = 0;
    std::uint8_t mask = 0;
    std::size_t position = 0;
    // Decoding stops at the declared size even in the middle of a reference, and also stops when
    // the stream runs out.
    while (output.size() < output_size && position < stream.size()) {
        if (mask == 0) {
            control = stream[position];
            position += 1;
            mask = 0x80;
        }
        if ((control & mask) != 0) {
            if (stream.size() - position < 2)
                break;
            const std::uint8_t b1 = stream[position];
            const std::uint8_t b2 = stream[position + 1];
            position += 2;
            const std::size_t offset = b1 + 256 * static_cast<std::size_t>(b2 >> 4);
            const std::size_t length = static_cast<std::size_t>(b2 & 0x0F) + 2;
            // A zero offset, or a reference before any output exists, ends decoding and returns
            // the bytes produced so far.
            if (offset == 0)
                break;
            if (output.empty())
                break;
            for (std::size_t i = 0; i < length; ++i) {
                if (output.size() >= output_size)
                    break;
                // The source is recomputed for each byte, so overlapping copies repeat: "x" with
                // offset 1 and length 3 gives "xxxx". An offset beyond the output copies
                // `output[0]`.
                const std::size_t source = offset > output.size() ? 0 : output.size() - offset;
                const std::uint8_t byte = output[source];
                output.push_back(byte);
            }
        } else {
            // A control byte can be the last stream byte, leaving no literal to read.
            if (position >= stream.size())
                break;
            output.push_back(stream[position]);
            position += 1;
        }
        mask = static_cast<std::uint8_t>(mask >> 1);
    }
    return output;
}

}  // namespace quarnel_dat::testkit
