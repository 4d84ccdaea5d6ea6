#pragma once

// Pieces the archive benchmarks share: the bare walk that open is measured
// against, eviction of an archive from the page cache for cold runs, a
// console reporter that closes with ratios of the best repetitions, and the
// argument handling that interleaves repetitions.

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <quarnel_dat/database.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quarnel_bench {

inline std::uint32_t load_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline void read_exact(int fd, std::uint8_t* out, std::size_t size, std::uint64_t offset) {
    if (::pread(fd, out, size, static_cast<off_t>(offset)) != static_cast<ssize_t>(size)) {
        throw std::runtime_error("short read");
    }
}

/// The directory walk at its barest: per block one 4-byte read of the link
/// and one read of the data part, the branch slots and entry count looked at
/// to find the children, nothing kept. Returns the number of nodes.
inline std::size_t bare_walk(const std::filesystem::path& path) {
    std::array<std::uint8_t, 1716> node{};
    std::vector<std::uint32_t> pending;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path.string());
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

/// Opens the archive inside the timed part and releases it outside: closing a
/// database is not part of opening it. Returns the number of files, or
/// nothing (with the benchmark marked failed) when the open fails.
inline std::optional<std::size_t> open_timed(benchmark::State& state,
                                             const std::filesystem::path& path) {
    auto db = quarnel_dat::DatDatabase::open(path);
    if (!db) {
        state.SkipWithError("open failed");
        return std::nullopt;
    }
    const std::size_t files = db->files.size();
    benchmark::DoNotOptimize(files);
    state.PauseTiming();
    db = quarnel_dat::Result<quarnel_dat::DatDatabase>(quarnel_dat::DatError::Other{""});
    state.ResumeTiming();
    return files;
}

/// Drops the file's pages from the page cache, so that the next read of it
/// goes to the disk. Written pages are flushed first: dirty pages stay.
inline void evict(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path.string());
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

/// Runs `body` once per iteration with the archive evicted before each one
/// (outside the timed part).
template <typename Body>
void run_cold(benchmark::State& state, const std::filesystem::path& path, Body&& body) {
    for (auto _ : state) {
        state.PauseTiming();
        evict(path);
        state.ResumeTiming();
        body();
    }
}

/// The console report, then one line per listed pair: the best repetition
/// of each by CPU time (warm runs) or by real time (cold runs, which mostly
/// wait for the disk), their spread over the repetitions, and the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    struct Pair {
        std::string name;
        std::string baseline;
        bool real_time;
    };
    explicit RatioReporter(std::vector<Pair> pairs)
        : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular),
          pairs_(std::move(pairs)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration)
                continue;
            Times& times = times_[run.run_name.function_name];
            times.cpu.push_back(run.GetAdjustedCPUTime());
            times.real.push_back(run.GetAdjustedRealTime());
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-24s %10s %10s %10s   %-16s %10s %8s\n", "case", "best", "median", "worst",
                    "baseline", "best", "ratio");
        for (const Pair& pair : pairs_) {
            const auto found = times_.find(pair.name);
            const auto base = times_.find(pair.baseline);
            if (found == times_.end() || base == times_.end())
                continue;
            const auto stats = [&](const Times& t) {
                std::vector<double> v = pair.real_time ? t.real : t.cpu;
                std::sort(v.begin(), v.end());
                return std::array<double, 3>{v.front(), v[v.size() / 2], v.back()};
            };
            const auto s = stats(found->second);
            const auto b = stats(base->second);
            std::printf(
                "%-24s %8.0f us %8.0f us %8.0f us   %-16s %8.0f us %7.2fx  (%s time, %zu reps)\n",
                pair.name.c_str(), s[0], s[1], s[2], pair.baseline.c_str(), b[0], s[0] / b[0],
                pair.real_time ? "real" : "cpu", found->second.cpu.size());
        }
    }

  private:
    struct Times {
        std::vector<double> cpu;
        std::vector<double> real;
    };
    std::vector<Pair> pairs_;
    std::map<std::string, Times> times_;
};

/// Runs the registered benchmarks with repetitions interleaved, so that a
/// burst of load from elsewhere does not fall on one side of a comparison.
inline int run_benchmarks(int argc, char** argv, RatioReporter& reporter) {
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
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace quarnel_bench
