// DatDatabase::open on an archive of 100,000 files (a three-level directory
// whose nodes lie among the payloads), beside a bare walk of the same
// directory that does the two positioned reads per block of the plain chain
// algorithm and nothing else: no entry decoding, no table. Each runs with a
// warm page cache and, as *_cold, with the archive evicted from the page
// cache before every iteration. The closing lines give the ratios.
//
//     build/bin/open_bench

#include <malloc.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <quarnel_dat/database.hpp>
#include <quarnel_dat/testkit/archive_builder.hpp>
#include <quarnel_dat/testkit/temp_dir.hpp>

#include "bench_support.hpp"

namespace {

constexpr std::uint32_t kFiles = 100'000;

struct Archive {
    quarnel_dat::testkit::TempDir dir;
    std::filesystem::path path;
    std::size_t nodes = 0;
    std::vector<std::uint32_t> node_offsets;
};

const Archive& archive() {
    static const std::unique_ptr<Archive> built = [] {
        auto a = std::make_unique<Archive>();
        quarnel_dat::testkit::ArchiveBuilder builder;
        std::mt19937 random(5);
        for (std::uint32_t i = 0; i < kFiles; ++i) {
            // Ids of several record kinds, payloads of one or two blocks.
            const std::uint32_t id = ((1 + i % 40) << 24) | (i / 40 + 1);
            builder.add_file(id, std::vector<std::uint8_t>(40 + random() % 1500, 0x5A));
        }
        builder.build_directory();  // 61 entries a node: three levels; nodes among payloads
        a->nodes = builder.directory_nodes().size();
        a->node_offsets = builder.directory_nodes();
        a->path = builder.write(a->dir / "portal.dat");
        return a;
    }();
    return *built;
}

void BM_Open(benchmark::State& state) {
    const Archive& a = archive();
    quarnel_bench::FaultCount faults(state);
    for (auto _ : state) {
        if (quarnel_bench::open_timed(state, a.path) != kFiles) {
            state.SkipWithError("open failed");
            return;
        }
    }
    state.counters["nodes"] = static_cast<double>(a.nodes);
}

// The reading half of open alone: every directory node read through the
// library's chain reader, nothing decoded.
void BM_NodeReads(benchmark::State& state) {
    const Archive& a = archive();
    auto db = quarnel_dat::DatDatabase::open(a.path);
    if (!db) {
        state.SkipWithError("open failed");
        return;
    }
    quarnel_bench::FaultCount faults(state);
    for (auto _ : state) {
        for (const std::uint32_t node : a.node_offsets) {
            auto bytes = db->read_file_data(node, quarnel_dat::DatDatabase::kNodeSize);
            if (!bytes) {
                state.SkipWithError("read failed");
                return;
            }
            benchmark::DoNotOptimize(bytes->data());
        }
    }
}

void BM_BareWalk(benchmark::State& state) {
    const Archive& a = archive();
    quarnel_bench::FaultCount faults(state);
    for (auto _ : state) {
        if (quarnel_bench::bare_walk(a.path) != a.nodes) {
            state.SkipWithError("walk mismatch");
            return;
        }
    }
    state.counters["nodes"] = static_cast<double>(a.nodes);
}

void BM_OpenCold(benchmark::State& state) {
    const Archive& a = archive();
    quarnel_bench::FaultCount faults(state);
    quarnel_bench::run_cold(state, a.path, [&] {
        if (quarnel_bench::open_timed(state, a.path) != kFiles)
            state.SkipWithError("open failed");
    });
}

void BM_BareWalkCold(benchmark::State& state) {
    const Archive& a = archive();
    quarnel_bench::FaultCount faults(state);
    quarnel_bench::run_cold(state, a.path, [&] {
        if (quarnel_bench::bare_walk(a.path) != a.nodes)
            state.SkipWithError("walk mismatch");
    });
}

}  // namespace

int main(int argc, char** argv) {
    // Keep freed memory in the process: each open builds a table of 100,000
    // entries, and handing that memory back to the system after every
    // iteration would make the next one measure page faults (which the
    // parity pass benchmark measures as a whole process).
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
    for (auto* bench : {benchmark::RegisterBenchmark("DatDatabase::open", BM_Open),
                        benchmark::RegisterBenchmark("node_reads", BM_NodeReads),
                        benchmark::RegisterBenchmark("bare_walk", BM_BareWalk)}) {
        bench->Unit(benchmark::kMicrosecond)->MinTime(0.3)->Repetitions(8);
    }
    // Each cold iteration waits for the disk; a few of them per repetition.
    for (auto* bench : {benchmark::RegisterBenchmark("DatDatabase::open_cold", BM_OpenCold),
                        benchmark::RegisterBenchmark("bare_walk_cold", BM_BareWalkCold)}) {
        bench->Unit(benchmark::kMicrosecond)->Iterations(4)->Repetitions(6)->UseRealTime();
    }
    quarnel_bench::RatioReporter reporter({
        {"DatDatabase::open", "bare_walk", false},
        {"node_reads", "bare_walk", false},
        {"DatDatabase::open_cold", "bare_walk_cold", true},
    });
    return quarnel_bench::run_benchmarks(argc, argv, reporter);
}
