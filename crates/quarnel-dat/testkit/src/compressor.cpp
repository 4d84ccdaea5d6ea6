#include "quarnel_dat/testkit/compressor.hpp"

#include <algorithm>
#include <array>

#include "quarnel_dat/testkit/record_encoder.hpp"

namespace quarnel_dat::testkit {

namespace {

constexpr std::size_t kMinMatch = 3;
constexpr std::size_t kMaxMatch = 17;
constexpr std::size_t kMaxDistance = 4095;
constexpr std::size_t kHashBits = 14;
constexpr std::size_t kChainDepth = 48;
constexpr std::uint32_t kNoPosition = 0xFFFFFFFFU;

std::uint32_t hash3(const std::uint8_t* p) {
    const std::uint32_t v = static_cast<std::uint32_t>(p[0]) |
                            (static_cast<std::uint32_t>(p[1]) << 8) |
                            (static_cast<std::uint32_t>(p[2]) << 16);
    return (v * 2654435761U) >> (32 - kHashBits);
}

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

}  // namespace

std::vector<std::uint8_t> compress_lrs(std::span<const std::uint8_t> input) {
    std::vector<std::uint8_t> out;
    out.reserve(4 + input.size() + input.size() / 8 + 1);
    put_u32_le(out, static_cast<std::uint32_t>(input.size()));
    TokenWriter writer(out);

    std::vector<std::uint32_t> head(std::size_t{1} << kHashBits, kNoPosition);
    std::vector<std::uint32_t> previous(input.size(), kNoPosition);
    const auto insert = [&](std::size_t position) {
        if (position + kMinMatch > input.size())
            return;
        const std::uint32_t h = hash3(input.data() + position);
        previous[position] = head[h];
        head[h] = static_cast<std::uint32_t>(position);
    };

    std::size_t i = 0;
    while (i < input.size()) {
        std::size_t best_length = 0;
        std::size_t best_distance = 0;
        const std::size_t max_length = std::min(kMaxMatch, input.size() - i);
        // A run of one byte is common and the hash chain would find it late.
        if (i > 0 && max_length >= kMinMatch) {
            std::size_t length = 0;
            while (length < max_length && input[i + length] == input[i - 1])
                ++length;
            if (length >= kMinMatch) {
                best_length = length;
                best_distance = 1;
            }
        }
        if (max_length >= kMinMatch && best_length < max_length) {
            std::uint32_t candidate = head[hash3(input.data() + i)];
            for (std::size_t depth = 0; candidate != kNoPosition && depth < kChainDepth;
                 ++depth, candidate = previous[candidate]) {
                const std::size_t distance = i - candidate;
                if (distance > kMaxDistance)
                    break;
                std::size_t length = 0;
                while (length < max_length && input[candidate + length] == input[i + length]) {
                    ++length;
                }
                if (length > best_length) {
                    best_length = length;
                    best_distance = distance;
                    if (length == max_length)
                        break;
                }
            }
        }
        if (best_length >= kMinMatch) {
            writer.reference(best_distance, best_length);
            for (std::size_t k = 0; k < best_length; ++k)
                insert(i + k);
            i += best_length;
        } else {
            writer.literal(input[i]);
            insert(i);
            ++i;
        }
    }
    return out;
}

std::vector<std::uint8_t> store_lrs_literals(std::span<const std::uint8_t> input) {
    std::vector<std::uint8_t> out;
    out.reserve(4 + input.size() + input.size() / 8 + 1);
    put_u32_le(out, static_cast<std::uint32_t>(input.size()));
    TokenWriter writer(out);
    for (const std::uint8_t byte : input)
        writer.literal(byte);
    return out;
}

std::vector<std::uint8_t> reference_decompress_lrs(std::span<const std::uint8_t> input) {
    if (input.size() < 4)
        return std::vector<std::uint8_t>(input.begin(), input.end());
    const std::uint32_t output_size =
        static_cast<std::uint32_t>(input[0]) | (static_cast<std::uint32_t>(input[1]) << 8) |
        (static_cast<std::uint32_t>(input[2]) << 16) | (static_cast<std::uint32_t>(input[3]) << 24);
    const std::span<const std::uint8_t> stream = input.subspan(4);

    std::vector<std::uint8_t> output;
    output.reserve(std::min<std::size_t>(output_size, stream.size() / 2 * 17 + 17));
    std::uint8_t control = 0;
    std::uint8_t mask = 0;
    std::size_t position = 0;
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
            if (offset == 0)
                break;
            if (output.empty())
                break;
            for (std::size_t i = 0; i < length; ++i) {
                if (output.size() >= output_size)
                    break;
                const std::size_t source = offset > output.size() ? 0 : output.size() - offset;
                const std::uint8_t byte = output[source];
                output.push_back(byte);
            }
        } else {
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
