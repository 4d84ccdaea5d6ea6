// Expansion of compressed payloads: the worked cases, every stop condition,
// overlapping and before-start copies, repeated patterns at every short
// distance, round trips through the testkit's two compressors in their modes,
// and the fast decoder against the plain one on random and damaged streams.
// Every comparison holds for all three forms: the returned vector, the
// caller's vector, and the decoder fed in pieces, which is also checked for
// every way of cutting small inputs, for when it knows decoding is over, and
// for allocating nothing once constructed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <quarnel_dat/testkit/chain_compressor.hpp>
#include <quarnel_dat/testkit/compressor.hpp>
#include <quarnel_dat/utils.hpp>

#include "support/allocation_counter.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using quarnel_dat::testkit::compress_lrs;
using quarnel_dat::testkit::compress_lrs_chained;
using quarnel_dat::testkit::kLazyLrs;
using quarnel_dat::testkit::random_lrs_input;
using quarnel_dat::testkit::reference_decompress_lrs;
using quarnel_dat::testkit::store_lrs_literals;
using quarnel_dat::utils::decompress_lrs;
using quarnel_dat::utils::LrsDecoder;

std::vector<std::uint8_t> decompress_into(std::span<const std::uint8_t> input) {
    std::vector<std::uint8_t> out;
    quarnel_dat::utils::decompress_lrs_into(input, out);
    return out;
}

// The number of leading input bytes after which the plain decoding has
// stopped for a reason other than the input running out: the declared size
// reached, an end marker, a back-reference on empty output. Nothing when the
// input's end stops it.
std::optional<std::size_t> settled_after(std::span<const std::uint8_t> input) {
    if (input.size() < 4)
        return std::nullopt;
    std::size_t declared = 0;
    for (std::size_t i = 4; i-- > 0;)
        declared = declared << 8 | input[i];
    std::size_t n = 0;
    std::size_t p = 4;
    unsigned control = 0;
    for (unsigned mask = 0; n < declared; mask >>= 1) {
        if (p == input.size())
            return std::nullopt;
        if (mask == 0) {
            control = input[p++];
            mask = 0x80;
        }
        if ((control & mask) == 0) {
            if (p == input.size())
                return std::nullopt;
            ++p;
            ++n;
            continue;
        }
        if (input.size() - p < 2)
            return std::nullopt;
        const std::size_t offset = input[p] | std::size_t{input[p + 1]} >> 4 << 8;
        const std::size_t length = std::size_t{input[p + 1]} % 16 + 2;
        p += 2;
        if (offset == 0 || n == 0)
            return p;
        n += length;
    }
    return p;
}

// Feeds `input` to a decoder in pieces of the sizes `cuts` gives in turn
// (the last one over and over), taking the output after each, then says it
// is finished. Checks along the way what the decoder reports: the declared
// size once known, the count handed out, done() from the point the plain
// decoding settles (and then no more output, whatever is fed), and after
// finish().
Bytes decode_in_pieces(std::span<const std::uint8_t> input, const std::vector<std::size_t>& cuts) {
    LrsDecoder decoder;
    Bytes out;
    const std::optional<std::size_t> settled = settled_after(input);
    const auto drain = [&] {
        for (auto piece = decoder.next(); !piece.empty(); piece = decoder.next())
            out.insert(out.end(), piece.begin(), piece.end());
        EXPECT_EQ(decoder.produced(), out.size());
    };
    std::size_t fed = 0;
    for (std::size_t i = 0; fed < input.size(); ++i) {
        const std::size_t size = std::min(cuts[std::min(i, cuts.size() - 1)], input.size() - fed);
        const bool was_done = decoder.done();
        const std::size_t before = out.size();
        decoder.feed(input.subspan(fed, size));
        fed += size;
        drain();
        if (was_done) {
            EXPECT_EQ(out.size(), before) << "output after done()";
        }
        EXPECT_EQ(decoder.declared_size().has_value(), fed >= 4);
        EXPECT_EQ(decoder.done(), settled && fed >= *settled)
            << "after " << fed << " of " << input.size() << " bytes";
    }
    decoder.finish();
    drain();
    EXPECT_TRUE(decoder.done());
    EXPECT_TRUE(decoder.next().empty());
    return out;
}

// The three forms against the plain decoder, the streaming one fed whole,
// in pieces of one byte and in pieces of a few assorted sizes.
void expect_all_forms(const Bytes& input, const Bytes& expected) {
    EXPECT_EQ(decompress_lrs(input), expected);
    EXPECT_EQ(decompress_into(input), expected);
    EXPECT_EQ(decode_in_pieces(input, {input.size() + 1}), expected) << "fed whole";
    EXPECT_EQ(decode_in_pieces(input, {1}), expected) << "fed byte by byte";
    EXPECT_EQ(decode_in_pieces(input, {5, 31, 2, 33, 64, 3, 1000, 7}), expected)
        << "fed in assorted pieces";
}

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
        EXPECT_EQ(reference_decompress_lrs(c.input), c.expected);
        expect_all_forms(c.input, c.expected);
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
    expect_all_forms(input, expected);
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
            expect_all_forms(input, expected);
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
            expect_all_forms(packed, data);
            expect_all_forms(compress_lrs(data, kLazyLrs), data);
            expect_all_forms(store_lrs_literals(data), data);
            for (const bool lazy : {false, true}) {
                expect_all_forms(compress_lrs_chained(data, {.min_match = 2, .lazy = lazy}), data);
            }
            expect_all_forms(compress_lrs_chained(data, {.min_match = 3, .lazy_below = 8}), data);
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
    expect_all_forms(greedy, data);
    expect_all_forms(lazy, data);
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
        SCOPED_TRACE("round " + std::to_string(round));
        expect_all_forms(input, reference_decompress_lrs(input));
        if (HasFailure())
            break;
    }
}

// Random token streams, valid or not: a mix of literals, back-references of
// every distance class (including 0, before-start and overlapping), cut at
// random places, under declared sizes both larger and smaller than the output.
TEST(DecompressTest, FastDecoderMatchesThePlainOneOnRandomStreams) {
    std::mt19937 engine(20240611);
    for (int round = 0; round < 6000; ++round) {
        const Bytes input = random_lrs_input(engine, round % 10 == 0 ? 400 : 40);
        SCOPED_TRACE("round " + std::to_string(round));
        expect_all_forms(input, reference_decompress_lrs(input));
        if (HasFailure())
            break;
    }
}

// The sizes of the pieces that the set bits of `cuts` make of `size` bytes:
// bit i cuts after byte i + 1.
std::vector<std::size_t> pieces_of(std::size_t size, std::uint64_t cuts) {
    std::vector<std::size_t> pieces;
    std::size_t last = 0;
    for (std::size_t at = 1; at < size; ++at) {
        if ((cuts >> (at - 1) & 1) != 0) {
            pieces.push_back(at - last);
            last = at;
        }
    }
    pieces.push_back(size - last);
    return pieces;
}

// Small inputs cut every possible way: through the declared size, between a
// back-reference's two bytes, after a control byte, into single bytes.
TEST(LrsDecoderTest, EveryWayOfCuttingSmallInputs) {
    std::vector<Bytes> inputs = {
        {},
        {0x07},
        {0x01, 0x02, 0x03},
        {0x09, 0, 0, 0, 0x10, 0x61, 0x62, 0x63, 0x03, 0x04},
        with_size(7, {0x10, 'a', 'b', 'c', 0x05, 0x02}),
        with_size(9, {0x40, 'z', 0x00, 0x00, 'y'}),
        with_size(9, {0x80, 0x01, 0x02, 'a'}),
        with_size(0, {0x00, 'a', 'b'}),
        with_size(5, {0x40, 'x', 0x01, 0x0F, 'q'}),
        with_size(12, {0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0x80, 0x02}),
        with_size(3, {0x00, 'a', 'b', 'c', 'd'}),
    };
    std::mt19937 engine(31337);
    while (inputs.size() < 60) {
        Bytes input = quarnel_dat::testkit::random_lrs_input(engine, 3);
        if (input.size() <= 16)
            inputs.push_back(std::move(input));
    }
    for (const Bytes& input : inputs) {
        const Bytes expected = reference_decompress_lrs(input);
        const std::uint64_t ways = input.size() < 2 ? 1 : std::uint64_t{1} << (input.size() - 1);
        for (std::uint64_t cuts = 0; cuts < ways; ++cuts) {
            SCOPED_TRACE(testing::PrintToString(input) + " cut " + std::to_string(cuts));
            ASSERT_EQ(decode_in_pieces(input, pieces_of(input.size(), cuts)), expected);
        }
    }
}

// Longer inputs cut once and twice at every pair of points, so that a cut
// falls at every place within and around the stretch the whole-group path
// needs at the end of a piece.
TEST(LrsDecoderTest, EveryOneOrTwoCutsOfLongerInputs) {
    std::mt19937 random(404);
    std::vector<Bytes> inputs;
    inputs.push_back(compress_lrs(varied_data(2, 120, random), kLazyLrs));
    inputs.push_back(compress_lrs(varied_data(3, 150, random), kLazyLrs));
    inputs.push_back(store_lrs_literals(varied_data(0, 90, random)));
    Bytes ending = compress_lrs(varied_data(4, 100, random), kLazyLrs);
    ending.insert(ending.end(), {0x40, 'e', 0x00, 0x00, 'x', 'y'});  // an end marker, then more
    ending[0] = 0xFF;
    inputs.push_back(ending);
    for (const Bytes& input : inputs) {
        const Bytes expected = reference_decompress_lrs(input);
        for (std::size_t first = 1; first < input.size(); ++first) {
            for (std::size_t second = first; second < input.size(); ++second) {
                SCOPED_TRACE(std::to_string(first) + " " + std::to_string(second));
                const std::vector<std::size_t> pieces =
                    second == first ? std::vector<std::size_t>{first, input.size()}
                                    : std::vector<std::size_t>{first, second - first, input.size()};
                ASSERT_EQ(decode_in_pieces(input, pieces), expected);
            }
        }
    }
}

// Output far longer than the decoder's buffer: back-references at every
// distance class, the farthest too, right after each slide of the window,
// with the input cut in pieces of many sizes.
TEST(LrsDecoderTest, OutputLongerThanTheWindowSlides) {
    std::mt19937 random(6502);
    // 4095 bytes of literals, then copies from 4095, 4000, 17, 16, 15 and 1
    // back with a literal now and then.
    Bytes stream;
    std::size_t output = 0;
    const std::uint32_t distances[] = {4095, 4000, 17, 16, 15, 1, 4095, 300};
    for (std::size_t group = 0; output < 400'000; ++group) {
        if (output < 4095) {
            stream.push_back(0x00);
            for (int i = 0; i < 8; ++i)
                stream.push_back(static_cast<std::uint8_t>(random()));
            output += 8;
            continue;
        }
        stream.push_back(0xEF);
        for (unsigned k = 0; k < 8; ++k) {
            if (k == 3) {
                stream.push_back(static_cast<std::uint8_t>(random()));
                output += 1;
                continue;
            }
            const std::uint32_t distance = distances[(group + k) % 8];
            const std::uint32_t length = 2 + static_cast<std::uint32_t>(random() % 16);
            stream.push_back(static_cast<std::uint8_t>(distance));
            stream.push_back(static_cast<std::uint8_t>((distance >> 8) << 4 | (length - 2)));
            output += length;
        }
    }
    const std::vector<Bytes> inputs = {
        with_size(static_cast<std::uint32_t>(output - 5), stream),
        compress_lrs(varied_data(2, 300'000, random), kLazyLrs),
        compress_lrs(varied_data(0, 200'000, random), kLazyLrs),
        store_lrs_literals(varied_data(0, 150'000, random)),
    };
    const std::vector<std::vector<std::size_t>> cuts = {
        {1}, {2}, {3}, {30}, {31}, {32}, {33}, {252}, {1020}, {16 << 10}, {1 << 20}, {7, 1000, 5}};
    for (const Bytes& input : inputs) {
        const Bytes expected = reference_decompress_lrs(input);
        ASSERT_GT(expected.size(), 140'000U);
        EXPECT_EQ(decompress_lrs(input), expected);
        for (const auto& pieces : cuts) {
            SCOPED_TRACE(testing::PrintToString(pieces));
            EXPECT_EQ(decode_in_pieces(input, pieces), expected);
        }
    }
}

// The decoder's buffer is reused, never zero-filled: what an earlier payload
// left there must not show through a later one.
TEST(LrsDecoderTest, MovedAndReusedDecodersKeepTheirPlace) {
    std::mt19937 random(99);
    const Bytes first = compress_lrs(varied_data(2, 90'000, random), kLazyLrs);
    const Bytes expected = reference_decompress_lrs(first);
    LrsDecoder decoder;
    Bytes out;
    decoder.feed(std::span(first).first(50'000));
    for (auto piece = decoder.next(); !piece.empty(); piece = decoder.next())
        out.insert(out.end(), piece.begin(), piece.end());
    LrsDecoder moved(std::move(decoder));
    moved.feed(std::span(first).subspan(50'000));
    moved.finish();
    for (auto piece = moved.next(); !piece.empty(); piece = moved.next())
        out.insert(out.end(), piece.begin(), piece.end());
    EXPECT_EQ(out, expected);

    // A short payload after it in a fresh decoder assigned over the old one.
    decoder = LrsDecoder();
    const Bytes second = with_size(7, {0x10, 'a', 'b', 'c', 0x05, 0x02});
    decoder.feed(second);
    decoder.finish();
    const auto piece = decoder.next();
    EXPECT_EQ(Bytes(piece.begin(), piece.end()), Bytes({'a', 'b', 'c', 'a', 'a', 'a', 'b'}));
    EXPECT_EQ(decoder.produced(), 7U);
    EXPECT_EQ(decoder.declared_size(), 7U);
}

TEST(LrsDecoderTest, FeedingOutOfTurnIsRefused) {
    const Bytes input = compress_lrs(Bytes(5000, 'a'));
    LrsDecoder early;
    early.feed(input);
    EXPECT_THROW(early.feed(input), std::logic_error);

    LrsDecoder late;
    late.feed(std::span(input).first(3));
    late.finish();
    EXPECT_THROW(late.feed(std::span(input).subspan(3)), std::logic_error);

    // Once decoding is over, more input is ignored.
    LrsDecoder over;
    const Bytes ended = with_size(100, {0x40, 'z', 0x00, 0x00});
    over.feed(ended);
    EXPECT_EQ(over.next().size(), 1U);
    EXPECT_TRUE(over.done());
    over.feed(input);
    EXPECT_TRUE(over.next().empty());
    EXPECT_EQ(over.produced(), 1U);
}

// All the decoder's memory comes from its constructor: bounded, and nothing
// more while it decodes, whatever the declared size and the output.
TEST(LrsDecoderTest, AllocatesOnlyWhenConstructed) {
    std::mt19937 random(8086);
    const Bytes input = compress_lrs(varied_data(2, 1'000'000, random), kLazyLrs);
    const Bytes expected = reference_decompress_lrs(input);
    quarnel_test::AllocationWatch watch;
    LrsDecoder decoder;
    EXPECT_LE(watch.peak(), 80U * 1024);
    watch.restart();
    std::size_t at = 0;
    bool same = true;
    for (std::size_t fed = 0; fed < input.size(); fed += 1000) {
        decoder.feed(
            std::span(input).subspan(fed, std::min<std::size_t>(1000, input.size() - fed)));
        for (auto piece = decoder.next(); !piece.empty(); piece = decoder.next()) {
            same = same && at + piece.size() <= expected.size() &&
                   std::equal(piece.begin(), piece.end(),
                              expected.begin() + static_cast<std::ptrdiff_t>(at));
            at += piece.size();
        }
    }
    decoder.finish();
    EXPECT_TRUE(decoder.next().empty());
    EXPECT_EQ(watch.largest(), 0U);
    EXPECT_TRUE(same);
    EXPECT_EQ(at, expected.size());
}

// The caller's vector keeps its storage from one payload to the next, and
// grows once, to no more than the stream can produce.
TEST(DecompressIntoTest, ReusesTheCallersStorage) {
    std::mt19937 random(1);
    const Bytes large = compress_lrs(varied_data(2, 200'000, random), kLazyLrs);
    const Bytes small = compress_lrs(varied_data(3, 3000, random), kLazyLrs);
    const Bytes hostile = with_size(0xFFFFFFFF, {0x40, 'a', 0x01, 0x0F});
    const std::vector<const Bytes*> inputs = {&small, &hostile, &large, &small};
    std::vector<Bytes> expected;
    for (const Bytes* input : inputs)
        expected.push_back(reference_decompress_lrs(*input));

    Bytes out;
    quarnel_test::AllocationWatch watch;
    quarnel_dat::utils::decompress_lrs_into(large, out);
    EXPECT_LE(watch.peak(), 200'000U + 4096);  // one block, of about the output
    EXPECT_EQ(out, expected[2]);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        watch.restart();
        quarnel_dat::utils::decompress_lrs_into(*inputs[i], out);
        EXPECT_EQ(watch.largest(), 0U) << i;
        EXPECT_EQ(out, expected[i]) << i;
    }

    Bytes fresh;
    watch.restart();
    quarnel_dat::utils::decompress_lrs_into(hostile, fresh);
    EXPECT_LT(watch.peak(), 1024U);
    EXPECT_EQ(fresh, Bytes(18, 'a'));
}

}  // namespace
