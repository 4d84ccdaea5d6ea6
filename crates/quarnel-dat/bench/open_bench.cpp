// DatDatabase::open on an archive of 100,000 files (a three-level directory
// whose nodes lie among the payloads), beside a bare walk of the same
// directory that does the two positioned reads per block of the plain chain
// algorithm and nothing else: no entry decoding, no map. The closing line
// gives the ratio of the two.
//
//     build/bin/open_bench

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <quarnel_dat/database.hpp>
#include <quarnel_dat/testkit/archive_builder.hpp>
#include <quarnel_dat/testkit/temp_dir.hpp>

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

std::uint32_t load_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void read_exact(int fd, std::uint8_t* out, std::size_t size, std::uint64_t offset) {
    if (::pread(fd, out, size, static_cast<off_t>(offset)) != static_cast<ssize_t>(size)) {
        throw std::runtime_error("short read");
    }
}

// The directory walk at its barest: per block one 4-byte read of the link and
// one read of the data part, the branch slots and entry count looked at to
// find the children, nothing kept.
std::size_t bare_walk(const std::filesystem::path& path, std::vector<std::uint8_t>& node,
                      std::vector<std::uint32_t>& pending) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open");
    std::array<std::uint8_t, 80> header{};
    read_exact(fd, header.data(), header.size(), 320);
    const std::uint32_t block_size = load_u32(header.data() + 4);
    std::size_t nodes = 0;
    pending.assign(1, load_u32(header.data() + 32));
    while (!pending.empty()) {
        const std::uint32_t offset = pending.back();
        pending.pop_back();
        std::size_t filled = 0;
        std::uint32_t current = offset;
        while (filled < node.size()) {
            std::array<std::uint8_t, 4> link{};
            read_exact(fd, link.data(), 4, current);
            const std::uint32_t next = load_u32(link.data());
            const std::size_t take =
                next == 0 ? node.size() - filled
                          : std::min<std::size_t>(node.size() - filled, block_size - 4);
            read_exact(fd, node.data() + filled, take, current + 4U);
            filled += take;
            current = next;
        }
        ++nodes;
        const std::uint32_t count = load_u32(node.data() + 248);
        if (load_u32(node.data()) == 0)
            continue;
        for (std::size_t slot = std::min<std::size_t>(count + 1, 62); slot-- > 0;) {
            if (const std::uint32_t child = load_u32(node.data() + 4 * slot))
                pending.push_back(child);
        }
    }
    ::close(fd);
    return nodes;
}

void BM_Open(benchmark::State& state) {
    const Archive& a = archive();
    for (auto _ : state) {
        auto db = quarnel_dat::DatDatabase::open(a.path);
        if (!db || db->files.size() != kFiles) {
            state.SkipWithError("open failed");
            return;
        }
        benchmark::DoNotOptimize(db->files.size());
        // Closing the database is not part of opening it.
        state.PauseTiming();
        db = quarnel_dat::Result<quarnel_dat::DatDatabase>(quarnel_dat::DatError::Other{""});
        state.ResumeTiming();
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
    std::vector<std::uint8_t> node(quarnel_dat::DatDatabase::kNodeSize);
    std::vector<std::uint32_t> pending;
    for (auto _ : state) {
        if (bare_walk(a.path, node, pending) != a.nodes) {
            state.SkipWithError("walk mismatch");
            return;
        }
    }
    state.counters["nodes"] = static_cast<double>(a.nodes);
}

// Prints the best interleaved repetition of each, by CPU time (user and
// system: the walk is mostly system calls), and their ratio.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration)
                continue;
            double& best = best_[run.run_name.function_name];
            const double time = run.GetAdjustedCPUTime();
            if (best == 0 || time < best)
                best = time;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto bare = best_.find("bare_walk");
        if (bare == best_.end())
            return;
        for (const char* name : {"DatDatabase::open", "node_reads"}) {
            const auto found = best_.find(name);
            if (found == best_.end())
                continue;
            std::printf("%-17s %8.0f us, bare walk %8.0f us: %.2fx the bare walk\n", name,
                        found->second, bare->second, found->second / bare->second);
        }
    }

  private:
    std::map<std::string, double> best_;
};

}  // namespace

int main(int argc, char** argv) {
    // Keep freed memory in the process: each open builds a map of 100,000
    // entries, and handing that memory back to the system after every
    // iteration would make the next one measure page faults.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
    for (auto* bench : {benchmark::RegisterBenchmark("DatDatabase::open", BM_Open),
                        benchmark::RegisterBenchmark("node_reads", BM_NodeReads),
                        benchmark::RegisterBenchmark("bare_walk", BM_BareWalk)}) {
        bench->Unit(benchmark::kMicrosecond)->MinTime(0.3)->Repetitions(8);
    }
    // Repetitions of the two interleave, so that a burst of load from
    // elsewhere does not fall on one side of the comparison only.
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> args;
    args.reserve(static_cast<std::size_t>(argc) + 1);
    args.push_back(argv[0]);
    args.push_back(interleave.data());
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
