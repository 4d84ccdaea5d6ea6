// Output throughput of decompress_lrs beside the plain one-byte-at-a-time
// decoder of the same algorithm, on three kinds of payload. Both run in the
// same process on the same stored bytes; the closing lines give the ratio
// of their times for each payload.
//
//     build/bin/decompress_bench

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <quarnel_dat/testkit/compressor.hpp>
#include <quarnel_dat/utils.hpp>

#include "bench_support.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kPayloadSize = 1 << 20;

// Text lines interleaved with tables of little-endian records, the mix that
// typical record payloads have.
Bytes structured_payload() {
    std::mt19937 random(42);
    const char* words[] = {"Motion",  "Attack",  "High",    "Low",   "Sword", "Portal",
                           "Region",  "Surface", "Texture", "Scene", "Idle",  "Ready",
                           "Mapping", "Enum",    "Name",    "Table"};
    Bytes out;
    while (out.size() < kPayloadSize) {
        // A run of names, the way string tables store them.
        for (int i = 0; i < 12; ++i) {
            const std::string word = std::string(words[random() % 16]) + words[random() % 16] +
                                     std::to_string(random() % 400) + "\n";
            out.insert(out.end(), word.begin(), word.end());
        }
        // A table: id, class, a small count, a float-like field.
        for (int i = 0; i < 24; ++i) {
            const std::uint32_t fields[4] = {
                0x27000000U + static_cast<std::uint32_t>(random() % 4096),
                static_cast<std::uint32_t>(random() % 18), static_cast<std::uint32_t>(random() % 7),
                0x3F800000U + static_cast<std::uint32_t>(random() % 256) * 0x10000U};
            for (const std::uint32_t f : fields) {
                for (int b = 0; b < 4; ++b)
                    out.push_back(static_cast<std::uint8_t>(f >> (8 * b)));
            }
        }
    }
    out.resize(kPayloadSize);
    return out;
}

// Long runs and short repeated patterns: padding, zero-filled tables.
Bytes compressible_payload() {
    Bytes out;
    std::mt19937 random(7);
    while (out.size() < kPayloadSize) {
        const auto byte = static_cast<std::uint8_t>(random() % 4 == 0 ? random() : 0);
        out.insert(out.end(), 200 + random() % 600, byte);
        const std::string pattern = "ABAB-0000-";
        for (int i = 0; i < 20; ++i)
            out.insert(out.end(), pattern.begin(), pattern.end());
    }
    out.resize(kPayloadSize);
    return out;
}

Bytes incompressible_payload() {
    Bytes out(kPayloadSize);
    std::mt19937 random(99);
    for (auto& b : out)
        b = static_cast<std::uint8_t>(random());
    return out;
}

struct Dataset {
    Bytes original;
    Bytes stored;
};

const Dataset& dataset(const std::string& name) {
    static const std::map<std::string, Dataset> sets = [] {
        std::map<std::string, Dataset> out;
        const std::pair<std::string, Bytes> sources[] = {
            {"structured", structured_payload()},
            {"compressible", compressible_payload()},
            {"incompressible", incompressible_payload()},
        };
        for (const auto& [label, original] : sources) {
            Dataset set{original, quarnel_dat::testkit::compress_lrs(original)};
            if (quarnel_dat::utils::decompress_lrs(set.stored) != original ||
                quarnel_dat::testkit::reference_decompress_lrs(set.stored) != original) {
                throw std::logic_error("round trip failed for " + label);
            }
            out.emplace(label, std::move(set));
        }
        return out;
    }();
    return sets.at(name);
}

void BM_Fast(benchmark::State& state, const std::string& name) {
    const Dataset& set = dataset(name);
    for (auto _ : state) {
        auto out = quarnel_dat::utils::decompress_lrs(set.stored);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(set.original.size()));
}

void BM_Plain(benchmark::State& state, const std::string& name) {
    const Dataset& set = dataset(name);
    for (auto _ : state) {
        auto out = quarnel_dat::testkit::reference_decompress_lrs(set.stored);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(set.original.size()));
}

}  // namespace

int main(int argc, char** argv) {
    for (const std::string name : {"structured", "compressible", "incompressible"}) {
        for (auto* bench :
             {benchmark::RegisterBenchmark(("decompress_lrs/" + name).c_str(), BM_Fast, name),
              benchmark::RegisterBenchmark(("plain_decoder/" + name).c_str(), BM_Plain, name)}) {
            bench->Unit(benchmark::kMicrosecond)->MinTime(0.2)->Repetitions(8);
        }
    }
    // The closing lines compare each payload's plain decoder with the library
    // decoder, so their ratio is the library's speed-up.
    std::vector<quarnel_bench::RatioReporter::Pair> pairs;
    for (const std::string name : {"structured", "compressible", "incompressible"}) {
        pairs.push_back({"plain_decoder/" + name, "decompress_lrs/" + name, false});
    }
    quarnel_bench::RatioReporter reporter(std::move(pairs));
    return quarnel_bench::run_benchmarks(argc, argv, reporter);
}
