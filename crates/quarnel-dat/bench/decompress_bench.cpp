// Output throughput of decompress_lrs beside the plain one-byte-at-a-time
// decoder of the same algorithm (the testkit's reference_decompress_lrs), a
// straightforward one-token-at-a-time decoder (below), the streaming
// LrsDecoder fed 1020-byte pieces (a block's payload) and 16 KiB pieces,
// its output looked at but not copied, and a plain copy of the output
// (memcpy into a new vector), on the shapes of stored stream that archive
// files take:
//
//   mixed      text and record tables: most matches 2 to 4 bytes long and near
//   scattered  random bytes, which a compressor with 2-byte matches turns
//              into literals with a scatter of 2-byte references
//   runs       long runs of one byte and repeated patterns
//   literals   random bytes stored as literals only
//
// All but the last are written by the testkit's compressor in its lazy mode
// with 2-byte matches, the shape other compressors of this format write. The
// "chained" shapes are written instead by the testkit's second, independent
// compressor (compress_lrs_chained: its own hash chains, greedy or lazy
// parsing with 2-byte matches), so that the decoder is not measured only on
// the streams it was tuned against.
//
// Each shape is timed in one 8 MiB piece and cut into 16 KiB and 4 KiB
// pieces compressed one by one, as archive files are. A second family times
// the decoders on the random streams of the differential tests, in classes
// by their share of back-references and by how much they produce, so that
// no kind of input the tests generate is left slower than the plain decoder.
//
// Everything runs in one process with repetitions interleaved; the closing
// table gives the best repetition of each decoder and the speed-up over the
// plain decoder, best against best and median against median.
//
//     build/bin/decompress_bench
//     build/bin/decompress_bench --benchmark_filter=/mixed/    (one shape)

#include <malloc.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <quarnel_dat/testkit/chain_compressor.hpp>
#include <quarnel_dat/testkit/compressor.hpp>
#include <quarnel_dat/utils.hpp>

#include "bench_support.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using quarnel_dat::testkit::compress_lrs;
using quarnel_dat::testkit::compress_lrs_chained;
using quarnel_dat::testkit::kLazyLrs;
using quarnel_dat::testkit::reference_decompress_lrs;
using quarnel_dat::testkit::store_lrs_literals;
using quarnel_dat::utils::decompress_lrs;

constexpr std::size_t kPayloadSize = 8 << 20;

// The decoder someone would write first: one token at a time, the output
// sized up front, a back-reference copied with memcpy when it does not
// overlap what it writes and byte by byte when it does.
Bytes token_decoder(std::span<const std::uint8_t> input) {
    if (input.size() < 4)
        return Bytes(input.begin(), input.end());
    const std::size_t declared = quarnel_bench::load_u32(input.data());
    const std::uint8_t* p = input.data() + 4;
    const std::uint8_t* const end = input.data() + input.size();
    Bytes out(std::min(declared, (input.size() - 4) / 2 * 17 + 17));
    std::uint8_t* const o = out.data();
    const std::size_t size = out.size();
    std::size_t n = 0;
    unsigned control = 0;
    unsigned left = 0;
    while (n < size && p < end) {
        if (left == 0) {
            control = *p++;
            left = 8;
            continue;
        }
        if ((control & 0x80) != 0) {
            if (end - p < 2)
                break;
            const std::size_t offset = p[0] | static_cast<std::size_t>(p[1] >> 4) << 8;
            std::size_t length = static_cast<std::size_t>(p[1] & 15) + 2;
            p += 2;
            if (offset == 0 || n == 0)
                break;
            length = std::min(length, size - n);
            if (offset > n) {
                for (std::size_t i = 0; i < length; ++i, ++n)
                    o[n] = o[n < offset ? 0 : n - offset];
            } else if (offset >= length) {
                std::memcpy(o + n, o + n - offset, length);
                n += length;
            } else {
                for (std::size_t i = 0; i < length; ++i, ++n)
                    o[n] = o[n - offset];
            }
        } else {
            o[n++] = *p++;
        }
        control <<= 1;
        --left;
    }
    out.resize(n);
    return out;
}

// The streaming decoder as a file read would use it: the stored payload fed
// `piece` bytes at a time (1020 is a block's payload), each piece of output
// handed to `use`.
template <typename Use>
void stream_decode(std::span<const std::uint8_t> input, std::size_t piece, Use&& use) {
    quarnel_dat::utils::LrsDecoder decoder;
    const auto take = [&] {
        for (auto out = decoder.next(); !out.empty(); out = decoder.next())
            use(out);
    };
    for (std::size_t at = 0; at < input.size() && !decoder.done(); at += piece) {
        decoder.feed(input.subspan(at, std::min(piece, input.size() - at)));
        take();
    }
    decoder.finish();
    take();
}

Bytes stream_gathered(std::span<const std::uint8_t> input, std::size_t piece) {
    Bytes out;
    stream_decode(input, piece, [&](std::span<const std::uint8_t> s) {
        out.insert(out.end(), s.begin(), s.end());
    });
    return out;
}

// Timed without copying the output anywhere: the decoder's own cost.
std::size_t stream_timed(std::span<const std::uint8_t> input, std::size_t piece) {
    std::size_t total = 0;
    stream_decode(input, piece, [&](std::span<const std::uint8_t> s) {
        benchmark::DoNotOptimize(s.data());
        total += s.size();
    });
    return total;
}

void put(Bytes& out, std::uint32_t value, int width) {
    for (int b = 0; b < width; ++b)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * b)));
}

// Prose from a vocabulary of made-up words of one to four syllables, with
// numbers and punctuation, alternating with tables of little-endian records
// (ids that climb, small enumerations, counts, floats with varied mantissas,
// padding), the way string tables and record files interleave.
Bytes mixed_payload() {
    std::mt19937 engine(42);
    const auto random = [&engine] { return static_cast<std::uint32_t>(engine()); };
    const char* syllables[] = {"ka",  "ro", "an",  "ith", "el", "dor", "mi",  "sta", "ven", "ul",
                               "qua", "re", "tha", "ne",  "or", "is",  "bal", "gri", "so",  "um",
                               "ze",  "lo", "fen", "ar",  "cu", "tor", "ny",  "eb",  "has", "wil"};
    std::vector<std::string> words;
    for (int w = 0; w < 900; ++w) {
        std::string word;
        for (int s = 1 + static_cast<int>(random() % 4); s > 0; --s)
            word += syllables[random() % 30];
        words.push_back(word);
    }
    // Word frequencies fall off the way they do in prose.
    std::vector<double> weights;
    for (std::size_t w = 0; w < words.size(); ++w)
        weights.push_back(1.0 / static_cast<double>(w + 3));
    std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());

    Bytes out;
    while (out.size() < kPayloadSize) {
        for (int sentences = 4 + static_cast<int>(random() % 12); sentences > 0; --sentences) {
            std::string sentence;
            for (int n = 5 + static_cast<int>(random() % 12); n > 0; --n) {
                std::string word = words[pick(engine)];
                if (sentence.empty())
                    word[0] = static_cast<char>(word[0] - 'a' + 'A');
                if (random() % 23 == 0)
                    word = std::to_string(random() % 5000);
                sentence += word;
                sentence += random() % 9 == 0 ? ", " : " ";
            }
            sentence.back() = random() % 5 == 0 ? '\n' : '.';
            sentence += ' ';
            out.insert(out.end(), sentence.begin(), sentence.end());
        }
        const std::uint32_t base = 0x27000000U + static_cast<std::uint32_t>(random() % 0x10000);
        const std::uint32_t exponent =
            0x3F000000U + static_cast<std::uint32_t>(random() % 4) * 0x800000U;
        for (int rows = 20 + static_cast<int>(random() % 80), i = 0; i < rows; ++i) {
            put(out, base + static_cast<std::uint32_t>(i) * (1 + random() % 3), 4);
            put(out, static_cast<std::uint32_t>(random() % 18), 2);
            put(out, static_cast<std::uint32_t>(random() % 7), 2);
            put(out, exponent + static_cast<std::uint32_t>(random() % 0x800000U), 4);
            put(out, exponent + static_cast<std::uint32_t>(random() % 0x800000U), 4);
            put(out, random() % 4 == 0 ? static_cast<std::uint32_t>(random()) : 0U, 4);
        }
    }
    out.resize(kPayloadSize);
    return out;
}

Bytes random_bytes(std::uint32_t seed) {
    Bytes out(kPayloadSize);
    std::mt19937 random(seed);
    for (auto& b : out)
        b = static_cast<std::uint8_t>(random());
    return out;
}

// Padding and filled areas (runs of one byte, 100 bytes to 3 KiB), repeated
// records and pixels (a pattern of 2 to 24 bytes over and over), and short
// headers of other bytes between them.
Bytes runs_payload() {
    Bytes out;
    std::mt19937 engine(7);
    const auto random = [&engine] { return static_cast<std::uint32_t>(engine()); };
    while (out.size() < kPayloadSize) {
        const auto byte = static_cast<std::uint8_t>(random() % 3 == 0 ? random() : 0);
        out.insert(out.end(), 100 + random() % 3000, byte);
        for (int n = static_cast<int>(random() % 12); n > 0; --n)
            out.push_back(static_cast<std::uint8_t>(random()));
        Bytes pattern(2 + random() % 23);
        for (auto& b : pattern)
            b = static_cast<std::uint8_t>(random() % 4 == 0 ? 0 : random());
        for (std::size_t n = 100 + random() % 2000, i = 0; i < n; ++i)
            out.push_back(pattern[i % pattern.size()]);
    }
    out.resize(kPayloadSize);
    return out;
}

struct Piece {
    Bytes original;
    Bytes stored;
};

// What a decoder meets in a set of stored streams, counted over the tokens it
// decodes (the plain decoder's stop conditions included).
struct Shape {
    std::size_t literals = 0;
    std::size_t references = 0;
    std::size_t short_references = 0;   // 2 to 4 bytes
    std::size_t near_references = 0;    // distance below 16
    std::size_t nearby_references = 0;  // distance below 256
    std::size_t output = 0;
    std::size_t stored = 0;

    double reference_share() const {
        const std::size_t tokens = literals + references;
        return tokens == 0 ? 0.0 : static_cast<double>(references) / static_cast<double>(tokens);
    }
};

void count_tokens(const Bytes& input, Shape& shape) {
    shape.stored += input.size();
    if (input.size() < 4)
        return;
    const std::size_t declared = quarnel_bench::load_u32(input.data());
    std::size_t n = 0;
    std::size_t p = 4;
    unsigned control = 0;
    for (unsigned mask = 0; n < declared && p < input.size(); mask >>= 1) {
        if (mask == 0) {
            control = input[p++];
            mask = 0x80;
        }
        if ((control & mask) == 0) {
            if (p == input.size())
                break;
            ++p;
            ++n;
            ++shape.literals;
            continue;
        }
        if (input.size() - p < 2)
            break;
        const std::size_t offset = input[p] | static_cast<std::size_t>(input[p + 1] >> 4) << 8;
        const std::size_t length = static_cast<std::size_t>(input[p + 1] & 15) + 2;
        p += 2;
        if (offset == 0 || n == 0)
            break;
        ++shape.references;
        shape.short_references += length <= 4 ? 1 : 0;
        shape.near_references += offset < 16 ? 1 : 0;
        shape.nearby_references += offset < 256 ? 1 : 0;
        n = std::min(declared, n + length);
    }
    shape.output += n;
}

// A set of stored payloads that one iteration decodes, what they give, and
// the tokens in them.
struct Dataset {
    std::vector<Piece> pieces;
    std::size_t output_bytes = 0;
    Shape shape;
};

Dataset cut_and_compress(const Bytes& original, std::size_t piece_size,
                         const std::function<Bytes(const Bytes&)>& compress) {
    Dataset set;
    for (std::size_t at = 0; at < original.size(); at += piece_size) {
        Piece piece;
        piece.original.assign(original.begin() + static_cast<std::ptrdiff_t>(at),
                              original.begin() + static_cast<std::ptrdiff_t>(
                                                     std::min(original.size(), at + piece_size)));
        piece.stored = compress(piece.original);
        set.output_bytes += piece.original.size();
        set.pieces.push_back(std::move(piece));
    }
    return set;
}

// The speed-up targets hold in one piece and in 16 KiB pieces; smaller
// pieces pay more for each call and only must not be slower.
struct Cut {
    const char* name;
    std::size_t piece_size;
    bool targeted;
};
constexpr Cut kCuts[] = {
    {"whole", kPayloadSize, true}, {"16k", 16 << 10, true}, {"4k", 4 << 10, false}};

struct ShapeSource {
    const char* name;
    const char* description;
    double target;
    std::function<Bytes()> make;
    std::function<Bytes(const Bytes&)> compress;
};

const std::vector<ShapeSource>& shape_sources() {
    static const std::vector<ShapeSource> sources = {
        {"mixed", "text and record tables, most matches short and near", 3.5, mixed_payload,
         [](const Bytes& b) { return compress_lrs(b, kLazyLrs); }},
        {"scattered", "random bytes: literals and scattered 2-byte matches", 1.5,
         [] { return random_bytes(99); }, [](const Bytes& b) { return compress_lrs(b, kLazyLrs); }},
        {"runs", "runs and repeated patterns", 5.0, runs_payload,
         [](const Bytes& b) { return compress_lrs(b, kLazyLrs); }},
        {"literals", "random bytes stored as literals only", 1.5, [] { return random_bytes(98); },
         [](const Bytes& b) { return store_lrs_literals(b); }},
        {"chained-scattered", "random bytes, chained compressor, lazy, 2-byte matches", 1.5,
         [] { return random_bytes(97); },
         [](const Bytes& b) { return compress_lrs_chained(b, {.min_match = 2, .lazy = true}); }},
        {"chained-greedy", "random bytes, chained compressor, greedy, 2-byte matches", 1.5,
         [] { return random_bytes(96); },
         [](const Bytes& b) { return compress_lrs_chained(b, {.min_match = 2, .lazy = false}); }},
        {"chained-mixed", "text and record tables, chained compressor, lazy", 3.5, mixed_payload,
         [](const Bytes& b) { return compress_lrs_chained(b, {.min_match = 2, .lazy = true}); }},
        {"chained-runs", "runs and repeated patterns, chained compressor, lazy", 5.0, runs_payload,
         [](const Bytes& b) { return compress_lrs_chained(b, {.min_match = 2, .lazy = true}); }},
    };
    return sources;
}

// The differential tests' random streams, sorted into classes by the share
// of back-references among the decoded tokens and by the output they give.
constexpr double kShareBounds[] = {0.2, 0.4, 0.6, 0.8, 1.01};
struct SizeClass {
    const char* name;
    std::size_t below;
};
constexpr SizeClass kSizeClasses[] = {
    {"tiny", 64}, {"small", 2048}, {"large", std::size_t{1} << 40}};

std::string differential_name(std::size_t share, std::size_t size) {
    const int low = share == 0 ? 0 : static_cast<int>(kShareBounds[share - 1] * 100);
    const int high = std::min(100, static_cast<int>(kShareBounds[share] * 100));
    char name[64];
    std::snprintf(name, sizeof name, "random_streams/refs%02d-%02d/%s", low, high,
                  kSizeClasses[size].name);
    return name;
}

struct Listing {
    std::string name;
    double target;
};

// Every data set's name and target, in the order of the report.
const std::vector<Listing>& listing() {
    static const std::vector<Listing> names = [] {
        std::vector<Listing> out;
        for (const ShapeSource& source : shape_sources()) {
            for (const Cut& cut : kCuts) {
                out.push_back({std::string(source.name) + "/" + cut.name,
                               cut.targeted ? source.target : 1.0});
            }
        }
        for (std::size_t share = 0; share < std::size(kShareBounds); ++share) {
            for (std::size_t size = 0; size < std::size(kSizeClasses); ++size)
                out.push_back({differential_name(share, size), 1.0});
        }
        return out;
    }();
    return names;
}

std::map<std::string, Dataset> build_shape(const ShapeSource& source) {
    std::map<std::string, Dataset> sets;
    const Bytes original = source.make();
    for (const Cut& cut : kCuts) {
        const std::string name = std::string(source.name) + "/" + cut.name;
        Dataset set = cut_and_compress(original, cut.piece_size, source.compress);
        for (const Piece& piece : set.pieces) {
            if (decompress_lrs(piece.stored) != piece.original ||
                reference_decompress_lrs(piece.stored) != piece.original ||
                token_decoder(piece.stored) != piece.original ||
                stream_gathered(piece.stored, 1) != piece.original ||
                stream_gathered(piece.stored, 1020) != piece.original) {
                throw std::logic_error("round trip failed for " + name);
            }
            count_tokens(piece.stored, set.shape);
        }
        sets.emplace(name, std::move(set));
    }
    return sets;
}

// As many inputs as the differential test draws, ten times over, sorted
// into their classes.
std::map<std::string, Dataset> build_random_streams() {
    std::map<std::string, Dataset> sets;
    std::mt19937 engine(20240611);
    for (int round = 0; round < 60'000; ++round) {
        Piece piece;
        piece.stored = quarnel_dat::testkit::random_lrs_input(engine, round % 10 == 0 ? 400 : 40);
        piece.original = reference_decompress_lrs(piece.stored);
        Shape shape;
        count_tokens(piece.stored, shape);
        std::size_t share = 0;
        while (shape.reference_share() >= kShareBounds[share])
            ++share;
        std::size_t size = 0;
        while (piece.original.size() >= kSizeClasses[size].below)
            ++size;
        Dataset& set = sets[differential_name(share, size)];
        count_tokens(piece.stored, set.shape);
        set.output_bytes += piece.original.size();
        set.pieces.push_back(std::move(piece));
    }
    return sets;
}

// The data set of a name, built with its family on first use.
const Dataset& dataset(const std::string& name) {
    static std::map<std::string, Dataset> built;
    if (const auto found = built.find(name); found != built.end())
        return found->second;
    std::map<std::string, Dataset> family;
    if (name.rfind("random_streams/", 0) == 0) {
        family = build_random_streams();
    } else {
        for (const ShapeSource& source : shape_sources()) {
            if (name.rfind(std::string(source.name) + "/", 0) == 0)
                family = build_shape(source);
        }
    }
    built.merge(family);
    return built[name];
}

template <typename Decode>
void run(benchmark::State& state, const std::string& name, Decode decode) {
    const Dataset& set = dataset(name);
    for (auto _ : state) {
        for (const Piece& piece : set.pieces) {
            benchmark::DoNotOptimize(decode(piece));
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(set.output_bytes));
}

struct Decoder {
    const char* name;
    std::size_t (*decode)(const Piece&);  // gives the output's size
};
// The vector a decoder returns is released inside the timed part.
template <auto Decode>
std::size_t whole(const Piece& p) {
    const Bytes out = Decode(p.stored);
    benchmark::DoNotOptimize(out.data());
    return out.size();
}
const Decoder kDecoders[] = {
    {"decompress_lrs", whole<decompress_lrs>},
    {"plain_decoder", whole<reference_decompress_lrs>},
    {"token_decoder", whole<token_decoder>},
    {"lrs_decoder", [](const Piece& p) { return stream_timed(p.stored, 1020); }},
    {"lrs_decoder_16k", [](const Piece& p) { return stream_timed(p.stored, 16 << 10); }},
    {"memcpy",
     [](const Piece& p) {
         const Bytes out(p.original.begin(), p.original.end());
         benchmark::DoNotOptimize(out.data());
         return out.size();
     }},
};

// The console report, then one line per data set: the best repetition of
// each decoder as output throughput, and the speed-up of decompress_lrs over
// the plain decoder from the best and from the median repetitions.
class ShapeReporter : public quarnel_bench::RatioReporter {
  public:
    ShapeReporter() : RatioReporter({}) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        RatioReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration)
                times_[run.run_name.function_name].push_back(run.GetAdjustedCPUTime());
        }
    }

    void Finalize() override {
        benchmark::ConsoleReporter::Finalize();
        std::printf(
            "\nbest repetition of each in MB/s of output: lrs = decompress_lrs, plain = the "
            "one-byte-at-a-time\ndecoder, token = the one-token-at-a-time decoder, 1k and 16k = "
            "LrsDecoder fed 1020-byte and\n16 KiB pieces (output not copied); speed-up = plain "
            "time / lrs time (best and median\nrepetitions); vs token = token time / lrs time; "
            "stream = lrs time / LrsDecoder time (1k);\nreferences: share of tokens, and of them "
            "those of 2 to 4 bytes and those nearer than 16 and\n256 bytes\n");
        for (const ShapeSource& source : shape_sources())
            std::printf("  %-18s %s\n", source.name, source.description);
        std::printf("  %-18s %s\n", "random_streams", "the differential tests' inputs");
        std::printf("%-30s %6s %6s %6s %6s %6s %6s %8s %7s %6s %6s %6s %5s %5s %5s %5s\n",
                    "data set", "lrs", "plain", "token", "1k", "16k", "memcpy", "speed-up",
                    "median", "target", "token", "stream", "refs", "<=4B", "<16", "<256");
        for (const Listing& listed : listing()) {
            const auto fast = times_.find("decompress_lrs/" + listed.name);
            const auto plain = times_.find("plain_decoder/" + listed.name);
            if (fast == times_.end() || plain == times_.end())
                continue;
            const auto token = times_.find("token_decoder/" + listed.name);
            const auto stream = times_.find("lrs_decoder/" + listed.name);
            const auto stream16k = times_.find("lrs_decoder_16k/" + listed.name);
            const auto copy = times_.find("memcpy/" + listed.name);
            const Dataset& set = dataset(listed.name);
            // Times are in microseconds, so bytes per microsecond is MB/s.
            const auto mbps = [&](const auto& found) {
                if (found == times_.end())
                    return std::string();
                return rounded(static_cast<double>(set.output_bytes) / best_of(found->second));
            };
            const auto ratio = [&](const auto& over, const auto& under) {
                if (over == times_.end() || under == times_.end())
                    return std::string();
                char text[32];
                std::snprintf(text, sizeof text, "%.2fx",
                              best_of(over->second) / best_of(under->second));
                return std::string(text);
            };
            const double best = best_of(plain->second) / best_of(fast->second);
            const double median = median_of(plain->second) / median_of(fast->second);
            const Shape& shape = set.shape;
            const auto of_refs = [&](std::size_t count) {
                return rounded(100.0 * static_cast<double>(count) /
                                   static_cast<double>(std::max<std::size_t>(shape.references, 1)),
                               "%");
            };
            std::printf(
                "%-30s %6s %6s %6s %6s %6s %6s %7.2fx %6.2fx %5.1fx %6s %6s %4.0f%% %5s %5s "
                "%5s%s\n",
                listed.name.c_str(), mbps(fast).c_str(), mbps(plain).c_str(), mbps(token).c_str(),
                mbps(stream).c_str(), mbps(stream16k).c_str(), mbps(copy).c_str(), best, median,
                listed.target, ratio(token, fast).c_str(), ratio(fast, stream).c_str(),
                100 * shape.reference_share(), of_refs(shape.short_references).c_str(),
                of_refs(shape.near_references).c_str(), of_refs(shape.nearby_references).c_str(),
                best < listed.target ? "  below target" : "");
        }
    }

  private:
    static std::string rounded(double value, const char* unit = "") {
        char text[32];
        std::snprintf(text, sizeof text, "%.0f%s", value, unit);
        return text;
    }
    static double best_of(const std::vector<double>& v) {
        return *std::min_element(v.begin(), v.end());
    }
    static double median_of(std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
    // Microseconds per iteration of each repetition, by benchmark name.
    std::map<std::string, std::vector<double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
    // One allocator behaviour for every benchmark, whatever ran before it:
    // freed output stays in the process. Otherwise glibc hands it back to
    // the system until a large block is freed and then raises these limits
    // itself, and a decoder's speed on small inputs would depend on its
    // place in the interleaved order.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
    for (const Listing& listed : listing()) {
        const bool differential = listed.name.rfind("random_streams/", 0) == 0;
        for (const Decoder& decoder : kDecoders) {
            if (differential && (std::strcmp(decoder.name, "memcpy") == 0 ||
                                 std::strncmp(decoder.name, "lrs_decoder", 11) == 0))
                continue;
            auto* bench = benchmark::RegisterBenchmark(
                (std::string(decoder.name) + "/" + listed.name).c_str(),
                [name = listed.name, decode = decoder.decode](benchmark::State& state) {
                    run(state, name, decode);
                });
            bench->Unit(benchmark::kMicrosecond)
                ->MinTime(differential ? 0.05 : 0.1)
                ->Repetitions(8);
        }
    }
    ShapeReporter reporter;
    return quarnel_bench::run_benchmarks(argc, argv, reporter);
}
