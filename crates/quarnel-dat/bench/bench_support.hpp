#pragma once

// Pieces the archive benchmarks share: the bare walk that open is measured
// against (bare_walk.hpp), eviction of an archive from the page cache for
// cold runs, page faults per iteration, a console reporter that closes with
// ratios of the best repetitions, and the argument handling that interleaves
// repetitions.

#include <fcntl.h>
#include <sys/resource.h>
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

#include "bare_walk.hpp"

namespace quarnel_bench {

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

/// Minor and major page faults of this process so far.
inline long page_faults() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

/// Counts the page faults of a benchmark's loop and reports them per
/// iteration as the counter "page_faults" (on a page cache that is warm,
/// these are the faults of fresh memory, which cost far more than a read of
/// a cached block on some machines).
class FaultCount {
  public:
    explicit FaultCount(benchmark::State& state) : state_(state), start_(page_faults()) {}
    ~FaultCount() {
        state_.counters["page_faults"] = benchmark::Counter(
            static_cast<double>(page_faults() - start_), benchmark::Counter::kAvgIterations);
    }
    FaultCount(const FaultCount&) = delete;
    FaultCount& operator=(const FaultCount&) = delete;

  private:
    benchmark::State& state_;
    long start_;
};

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
            // Each benchmark picks its own unit; the summary is in microseconds.
            const double to_us = 1e6 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            Times& times = times_[run.run_name.function_name];
            times.cpu.push_back(run.GetAdjustedCPUTime() * to_us);
            times.real.push_back(run.GetAdjustedRealTime() * to_us);
            if (const auto faults = run.counters.find("page_faults"); faults != run.counters.end())
                times.faults.push_back(faults->second.value);
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-24s %10s %10s %10s   %-16s %10s %8s  %s\n", "case", "best", "median",
                    "worst", "baseline", "best", "ratio", "page faults per iteration (median)");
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
            const auto faults = [](const Times& t) {
                if (t.faults.empty())
                    return std::string("-");
                std::vector<double> v = t.faults;
                std::sort(v.begin(), v.end());
                char text[32];
                std::snprintf(text, sizeof text, "%.0f", v[v.size() / 2]);
                return std::string(text);
            };
            std::printf(
                "%-24s %8.0f us %8.0f us %8.0f us   %-16s %8.0f us %7.2fx  %s vs %s  (%s time, "
                "%zu reps)\n",
                pair.name.c_str(), s[0], s[1], s[2], pair.baseline.c_str(), b[0], s[0] / b[0],
                faults(found->second).c_str(), faults(base->second).c_str(),
                pair.real_time ? "real" : "cpu", found->second.cpu.size());
        }
    }

  private:
    struct Times {
        std::vector<double> cpu;
        std::vector<double> real;
        std::vector<double> faults;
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
