// Expansion of compressed payloads: the worked cases, every stop condition,
// overlapping and before-start copies, repeated patterns at every short
// distance, round trips through the testkit compressor in both its modes,
// and the fast decoder against the plain one on random and damaged streams.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <quarnel_dat/testkit/compressor.hpp>
#include <quarnel_dat/utils.hpp>

namespace {

using Bytes = std::vector<std::uint8_t>;
using quarnel_dat::testkit::compress_lrs;
using quarnel_dat::testkit::kLazyLrs;
using quarnel_dat::testkit::random_lrs_input;
using quarnel_dat::testkit::reference_decompress_lrs;
using quarnel_dat::testkit::store_lrs_literals;
using quarnel_dat::utils::decompress_lrs;

Bytes with_size(std::uint32_t output_size, const Bytes& stream) {
    Bytes out(4 + stream.size());
    for (std::size_t i = 0; i < 4; ++i)
        out[i] = static_cast<std::uint8_t>(output_size >> (8 * i));
    std::copy(stream.begin(), stream.end(), out.begin() + 4);
    return out;
}

struct Case {
    const char* name;
    Bytes input;
    Bytes expected;
};

TEST(DecompressTest, WorkedCasesAndStopConditions) {
    const Case cases[] = {
        {"empty input", {}, {}},
        {"one byte returned unchanged", {0x07}, {0x07}},
        {"three bytes returned unchanged", {0x01, 0x02, 0x03}, {0x01, 0x02, 0x03}},
        {"size only", with_size(100, {}), {}},
        {"output size 0 reads nothing", with_size(0, {0x00, 'a', 'b'}), {}},
        {"worked example",
         {0x09, 0, 0, 0, 0x10, 0x61, 0x62, 0x63, 0x03, 0x04},
         {0x61, 0x62, 0x63, 0x61, 0x62, 0x63, 0x61, 0x62, 0x63}},
        {"eight literals then a new control byte",
         with_size(10, {0x00, 1, 2, 3, 4, 5, 6, 7, 8, 0x00, 9, 10}),
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"stops at output size inside a literal group",
         with_size(3, {0x00, 1, 2, 3, 4, 5}),
         {1, 2, 3}},
        {"back-reference cut at output size",
         with_size(5, {0x40, 'x', 0x01, 0x0F}),
         {'x', 'x', 'x', 'x', 'x'}},
        {"offset 1 repeats the last byte",
         with_size(6, {0x40, 'q', 0x01, 0x03}),
         {'q', 'q', 'q', 'q', 'q', 'q'}},
        {"offset 2 alternates",
         with_size(7, {0x20, 'a', 'b', 0x02, 0x03}),
         {'a', 'b', 'a', 'b', 'a', 'b', 'a'}},
        {"before the start reads byte 0",
         with_size(7, {0x10, 'a', 'b', 'c', 0x05, 0x02}),
         {'a', 'b', 'c', 'a', 'a', 'a', 'b'}},
        {"offset 0x300 copies from before the start",
         with_size(4, {0x40, 'z', 0x00, 0x35}),
         {'z', 'z', 'z', 'z'}},
        {"offset 0 ends decoding", with_size(9, {0x40, 'z', 0x00, 0x00, 'y'}), {'z'}},
        {"back-reference with one byte left", with_size(9, {0x40, 'z', 0x01}), {'z'}},
        {"back-reference on empty output ends", with_size(9, {0x80, 0x01, 0x02, 'a'}), {}},
        {"stream ends after a control byte",
         with_size(9, {0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0x00}),
         {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}},
        {"literal with no byte left", with_size(9, {0x00, 'a'}), {'a'}},
        {"trailing bytes after the end are ignored",
         with_size(2, {0x00, 'a', 'b', 0xFF, 0xFF}),
         {'a', 'b'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decompress_lrs(c.input), c.expected);
        EXPECT_EQ(reference_decompress_lrs(c.input), c.expected);
    }
}

TEST(DecompressTest, DeclaredSizeBeyondTheInputReservesOnlyWhatItCanFill) {
    const Bytes input = with_size(0xFFFFFFFF, {0x40, 'a', 0x01, 0x0F});
    const Bytes out = decompress_lrs(input);
    EXPECT_EQ(out, Bytes(18, 'a'));
    EXPECT_LT(out.capacity(), 1024U);
}

// A long back-reference-heavy stream: the fast group path handles it, and the
// result is the plain decoder's byte for byte.
TEST(DecompressTest, LongRunsThroughTheFastPath) {
    Bytes stream = {0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    for (int group = 0; group < 200; ++group) {
        stream.push_back(0xFF);
        for (int t = 0; t < 8; ++t) {
            const std::uint32_t offset = static_cast<std::uint32_t>(1 + (group * 8 + t) % 40);
            stream.push_back(static_cast<std::uint8_t>(offset));
            stream.push_back(static_cast<std::uint8_t>((offset >> 8) << 4 |
                                                       static_cast<std::uint32_t>((t * 5) % 16)));
        }
    }
    const Bytes input = with_size(1'000'000, stream);
    const Bytes expected = reference_decompress_lrs(input);
    EXPECT_GT(expected.size(), 10'000U);
    EXPECT_EQ(decompress_lrs(input), expected);
}

// Copies at one short distance after another, as runs and repeated records
// give: every distance up to 24, in groups of eight back-references and in
// groups with a literal among them, with lengths that move the pattern's
// phase, across the point where the output outgrows every distance.
TEST(DecompressTest, RepeatedPatternsAtEveryShortDistance) {
    for (std::uint32_t distance = 1; distance <= 24; ++distance) {
        for (const bool with_literals : {false, true}) {
            SCOPED_TRACE(std::to_string(distance) + (with_literals ? " with literals" : ""));
            Bytes stream;
            Bytes expected;
            std::size_t control_at = 0;
            unsigned token = 0;
            const auto start_token = [&](bool reference) {
                if (token % 8 == 0) {
                    control_at = stream.size();
                    stream.push_back(0);
                }
                if (reference)
                    stream[control_at] =
                        static_cast<std::uint8_t>(stream[control_at] | 0x80 >> token % 8);
                ++token;
            };
            const auto literal = [&](std::uint8_t byte) {
                start_token(false);
                stream.push_back(byte);
                expected.push_back(byte);
            };
            for (std::uint32_t i = 0; i < distance; ++i)
                literal(static_cast<std::uint8_t>(0x41 + i));
            for (std::uint32_t i = 0; i < 700; ++i) {
                if (with_literals && i % 5 == 4) {
                    literal(static_cast<std::uint8_t>(i));
                    continue;
                }
                const std::uint32_t length = 2 + (i * 7 + i / 16) % 16;
                start_token(true);
                stream.push_back(static_cast<std::uint8_t>(distance));
                stream.push_back(static_cast<std::uint8_t>(length - 2));
                for (std::uint32_t k = 0; k < length; ++k)
                    expected.push_back(expected[expected.size() - distance]);
            }
            const Bytes input = with_size(static_cast<std::uint32_t>(expected.size()), stream);
            ASSERT_GT(expected.size(), 4200U);
            EXPECT_EQ(reference_decompress_lrs(input), expected);
            EXPECT_EQ(decompress_lrs(input), expected);
        }
    }
}

Bytes varied_data(std::size_t kind, std::size_t length, std::mt19937& random) {
    Bytes out(length);
    switch (kind % 5) {
        case 0:  // random bytes
            for (auto& b : out)
                b = static_cast<std::uint8_t>(random());
            break;
        case 1:  // one byte repeated
            std::fill(out.begin(), out.end(), static_cast<std::uint8_t>(random()));
            break;
        case 2: {  // words from a small vocabulary
            const char* words[] = {"motion ", "table ", "portal ", "id ", "0x2700 ", "\n"};
            std::size_t i = 0;
            while (i < length) {
                for (const char* w = words[random() % 6]; *w != 0 && i < length; ++w) {
                    out[i++] = static_cast<std::uint8_t>(*w);
                }
            }
            break;
        }
        case 3:  // a table of little-endian records
            for (std::size_t i = 0; i < length; ++i) {
                out[i] = static_cast<std::uint8_t>((i % 16 < 4) ? (i / 16) >> (8 * (i % 4))
                                                                : (i % 16) * 3);
            }
            break;
        default:  // short period, longer than a back-reference
            for (std::size_t i = 0; i < length; ++i)
                out[i] = static_cast<std::uint8_t>(i % 23);
    }
    return out;
}

TEST(DecompressTest, RoundTripThroughTheCompressor) {
    std::mt19937 random(1234);
    const std::size_t lengths[] = {0,   1,   2,   3,    17,   18,   100,
                                   511, 512, 513, 4095, 4096, 4097, 70'000};
    for (std::size_t kind = 0; kind < 5; ++kind) {
        for (const std::size_t length : lengths) {
            SCOPED_TRACE(std::to_string(kind) + "/" + std::to_string(length));
            const Bytes data = varied_data(kind, length, random);
            const Bytes packed = compress_lrs(data);
            EXPECT_EQ(decompress_lrs(packed), data);
            EXPECT_EQ(decompress_lrs(compress_lrs(data, kLazyLrs)), data);
            EXPECT_EQ(decompress_lrs(store_lrs_literals(data)), data);
            if (kind == 1 && length > 1000) {
                EXPECT_LT(packed.size(), length / 5);
            }
        }
    }
}

// The compressor's lazy mode with 2-byte matches: where a longer match
// starts one byte on, it writes a literal and takes that one.
TEST(DecompressTest, LazyMatchingTakesTheLongerMatchOneByteOn) {
    const std::string text = "abXbcdefgYabcdefg";
    const Bytes data(text.begin(), text.end());
    const Bytes head = {17, 0, 0, 0, 0x00, 'a', 'b', 'X', 'b', 'c', 'd', 'e', 'f'};
    Bytes greedy = head;  // "ab" 10 back, then "cdefg" 8 back
    greedy.insert(greedy.end(), {0x30, 'g', 'Y', 10, 0x00, 8, 0x03});
    Bytes lazy = head;  // a literal "a", then "bcdefg" 8 back
    lazy.insert(lazy.end(), {0x10, 'g', 'Y', 'a', 8, 0x04});
    EXPECT_EQ(compress_lrs(data, {.min_match = 2, .lazy = false}), greedy);
    EXPECT_EQ(compress_lrs(data, kLazyLrs), lazy);
    EXPECT_EQ(decompress_lrs(greedy), data);
    EXPECT_EQ(decompress_lrs(lazy), data);
}

// Random bytes give a lazy compressor with 2-byte matches a scatter of
// 2-byte back-references among the literals.
TEST(DecompressTest, LazyStreamsOfRandomBytesScatterTwoByteReferences) {
    std::mt19937 random(77);
    const Bytes data = varied_data(0, 64 * 1024, random);
    const Bytes packed = compress_lrs(data, kLazyLrs);
    EXPECT_EQ(decompress_lrs(packed), data);
    std::size_t tokens = 0;
    std::size_t references = 0;
    std::size_t two_bytes = 0;
    for (std::size_t p = 4; p < packed.size();) {
        const unsigned control = packed[p++];
        for (unsigned mask = 0x80; mask != 0 && p < packed.size(); mask >>= 1, ++tokens) {
            if ((control & mask) == 0) {
                ++p;
                continue;
            }
            ++references;
            two_bytes += (packed[p + 1] & 0x0F) == 0 ? 1U : 0U;
            p += 2;
        }
    }
    EXPECT_GT(references, tokens / 50);
    EXPECT_LT(references, tokens / 5);
    EXPECT_GT(two_bytes, references * 95 / 100);
}

// Streams from the lazy compressor, cut short, under other declared sizes
// and with bytes changed: the fast decoder gives the plain one's output.
TEST(DecompressTest, FastDecoderMatchesThePlainOneOnDamagedLazyStreams) {
    std::mt19937 random(5150);
    for (int round = 0; round < 400; ++round) {
        const Bytes data = varied_data(static_cast<std::size_t>(round), random() % 9000, random);
        Bytes input = compress_lrs(data, kLazyLrs);
        if (input.size() > 4 && round % 3 == 0)
            input.resize(4 + random() % (input.size() - 4));
        if (round % 4 == 1) {
            const auto declared =
                static_cast<std::uint32_t>(round % 8 == 1 ? 0xFFFFFFFF : random() % 12000);
            for (std::size_t i = 0; i < 4; ++i)
                input[i] = static_cast<std::uint8_t>(declared >> (8 * i));
        }
        for (std::size_t changes = random() % 4; changes > 0 && input.size() > 4; --changes)
            input[4 + random() % (input.size() - 4)] = static_cast<std::uint8_t>(random());
        ASSERT_EQ(decompress_lrs(input), reference_decompress_lrs(input)) << "round " << round;
    }
}

// Random token streams, valid or not: a mix of literals, back-references of
// every distance class (including 0, before-start and overlapping), cut at
// random places, under declared sizes both larger and smaller than the output.
TEST(DecompressTest, FastDecoderMatchesThePlainOneOnRandomStreams) {
    std::mt19937 engine(20240611);
    for (int round = 0; round < 6000; ++round) {
        const Bytes input = random_lrs_input(engine, round % 10 == 0 ? 400 : 40);
        ASSERT_EQ(decompress_lrs(input), reference_decompress_lrs(input)) << "round " << round;
    }
}

}  // namespace
