// The whole parity pass in-process (open, select the dual data-id mapper
// records, read and decode each, check its id and its length) on a
// retail-sized archive, beside DatDatabase::open alone and the bare walk of
// the directory, with a warm page cache and with the archive evicted from it
// before every iteration, page faults counted beside the times. Closes with
// the ratios to the bare walk, the peak resident memory of one pass, and the
// whole-process comparison: the parity executable running the parity check
// alone beside the bare walk as a process of its own (bare_walk), both
// started many times, interleaved (--processes=N rounds, 20 by default, 0
// skips it).
//
//     QUARNEL_PORTAL_DAT=build/retail/portal.dat build/bin/parity_pass_bench
//
// tools/bench_retail.sh writes the archive and runs this.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <quarnel_dat/database.hpp>
#include <quarnel_dat/file_type/dual_did_mapper.hpp>
#include <quarnel_dat/file_type/file_type.hpp>

#include "bench_support.hpp"

namespace {

std::filesystem::path archive_path;

struct PassTotals {
    std::size_t records = 0;
    std::size_t id_entries = 0;
    std::size_t name_entries = 0;

    friend bool operator==(const PassTotals&, const PassTotals&) = default;
};

// The parity check's steps after the open: select (in id order, as the
// directory is), read, decode, check; its failures as exceptions.
PassTotals check_records(const quarnel_dat::DatDatabase& database) {
    const quarnel_dat::DatKind kind = database.dat_kind();
    std::vector<std::uint32_t> ids;
    for (const quarnel_dat::DatFileEntry& entry : database.files) {
        if (quarnel_dat::from_id_in_dat(entry.id, kind) ==
            quarnel_dat::DatFileType::DualDataIDMapper)
            ids.push_back(entry.id);
    }
    if (ids.empty())
        throw std::runtime_error("expected at least one DualDidMapper record in portal.dat");

    PassTotals totals;
    std::vector<std::uint8_t> bytes;
    for (const std::uint32_t id : ids) {
        if (auto read = database.get_file_into(id, bytes); !read)
            throw std::runtime_error("read: " + read.error().message());
        const auto check = quarnel_dat::check_dual_did_mapper(id, bytes);
        if (check.decode_error)
            throw std::runtime_error("parse: " + check.decode_error->message());
        if (!check.ok())
            throw std::runtime_error("record does not match its entry");
        const quarnel_dat::DualDidMapper& mapper = *check.record;
        totals.id_entries += mapper.client_enum_to_id.size() + mapper.server_enum_to_id.size();
        totals.name_entries +=
            mapper.client_enum_to_name.size() + mapper.server_enum_to_name.size();
    }
    totals.records = ids.size();
    return totals;
}

// The whole pass, as the check runs it: open, the records, and the release
// of the database.
PassTotals parity_pass(const std::filesystem::path& path) {
    auto opened = quarnel_dat::DatDatabase::open(path);
    if (!opened)
        throw std::runtime_error("open portal.dat: " + opened.error().debug());
    return check_records(*opened);
}

const PassTotals& expected_totals() {
    static const PassTotals totals = parity_pass(archive_path);
    return totals;
}

void check_pass(benchmark::State& state) {
    if (parity_pass(archive_path) != expected_totals())
        state.SkipWithError("the pass gave other totals");
}

std::size_t expected_nodes() {
    static const std::size_t nodes = quarnel_bench::bare_walk(archive_path);
    return nodes;
}

// The parity pass, which releases its database as the check does, pays for
// closing it; open alone does not.
void open_once(benchmark::State& state) {
    quarnel_bench::open_timed(state, archive_path);
}

void walk_once(benchmark::State& state) {
    if (quarnel_bench::bare_walk(archive_path) != expected_nodes())
        state.SkipWithError("walk mismatch");
}

void BM_ParityPass(benchmark::State& state) {
    quarnel_bench::FaultCount faults(state);
    for (auto _ : state)
        check_pass(state);
}
void BM_Open(benchmark::State& state) {
    quarnel_bench::FaultCount faults(state);
    for (auto _ : state)
        open_once(state);
}
void BM_BareWalk(benchmark::State& state) {
    quarnel_bench::FaultCount faults(state);
    for (auto _ : state)
        walk_once(state);
}
// The records half of the pass alone, on a database opened beforehand.
void BM_Records(benchmark::State& state) {
    auto db = quarnel_dat::DatDatabase::open(archive_path);
    if (!db) {
        state.SkipWithError("open failed");
        return;
    }
    quarnel_bench::FaultCount faults(state);
    for (auto _ : state) {
        if (check_records(*db) != expected_totals())
            state.SkipWithError("the records gave other totals");
    }
}
void BM_ParityPassCold(benchmark::State& state) {
    quarnel_bench::FaultCount faults(state);
    quarnel_bench::run_cold(state, archive_path, [&] { check_pass(state); });
}
void BM_OpenCold(benchmark::State& state) {
    quarnel_bench::FaultCount faults(state);
    quarnel_bench::run_cold(state, archive_path, [&] { open_once(state); });
}
void BM_BareWalkCold(benchmark::State& state) {
    quarnel_bench::FaultCount faults(state);
    quarnel_bench::run_cold(state, archive_path, [&] { walk_once(state); });
}

// ---- Whole processes --------------------------------------------------------------------------

struct ProcessRun {
    double wall_ms;
    double cpu_ms;
    long faults;
};

// Runs a program to its end with its output thrown away: its wall time
// from the spawn to the end of the wait, its processor time and its page
// faults. posix_spawn shares this process's memory until the program is
// started, so none of this process's pages are copied and counted.
ProcessRun run_process(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    timespec start{};
    timespec end{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    ::clock_gettime(CLOCK_MONOTONIC, &end);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(argv[0] + " failed");
    const auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    return {static_cast<double>(end.tv_sec - start.tv_sec) * 1e3 +
                static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e6,
            ms(usage.ru_utime) + ms(usage.ru_stime), usage.ru_minflt + usage.ru_majflt};
}

// The parity executable running only the parity check, beside the bare walk
// as a process of its own, interleaved (the order swapped every round), the
// archive in the page cache. Both programs sit beside this one.
void compare_processes(int rounds) {
    const std::filesystem::path bin = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    const std::vector<std::string> parity = {(bin / "dual_did_mapper_parity").string(), "--exact",
                                             "all_retail_dual_did_mappers_parse"};
    const std::vector<std::string> walk = {(bin / "bare_walk").string(), archive_path.string()};
    run_process(parity);  // both once first, so that their own files are cached too
    run_process(walk);
    std::vector<ProcessRun> parity_runs;
    std::vector<ProcessRun> walk_runs;
    for (int round = 0; round < rounds; ++round) {
        if (round % 2 == 0) {
            parity_runs.push_back(run_process(parity));
            walk_runs.push_back(run_process(walk));
        } else {
            walk_runs.push_back(run_process(walk));
            parity_runs.push_back(run_process(parity));
        }
    }
    struct Summary {
        double wall_best, wall_median, cpu_best, cpu_median, faults_median;
    };
    const auto summary = [](const std::vector<ProcessRun>& runs) {
        const auto sorted = [&](auto field) {
            std::vector<double> v;
            for (const ProcessRun& run : runs)
                v.push_back(field(run));
            std::sort(v.begin(), v.end());
            return v;
        };
        const auto wall = sorted([](const ProcessRun& r) { return r.wall_ms; });
        const auto cpu = sorted([](const ProcessRun& r) { return r.cpu_ms; });
        const auto faults =
            sorted([](const ProcessRun& r) { return static_cast<double>(r.faults); });
        return Summary{wall.front(), wall[wall.size() / 2], cpu.front(), cpu[cpu.size() / 2],
                       faults[faults.size() / 2]};
    };
    const Summary p = summary(parity_runs);
    const Summary w = summary(walk_runs);
    std::printf("\nwhole processes, %d runs each, interleaved, warm page cache:\n", rounds);
    std::printf("%-66s %9s %9s %9s %9s %7s\n", "", "wall best", "median", "cpu best", "median",
                "faults");
    std::printf("%-66s %6.1f ms %6.1f ms %6.1f ms %6.1f ms %7.0f\n",
                "dual_did_mapper_parity --exact all_retail_dual_did_mappers_parse", p.wall_best,
                p.wall_median, p.cpu_best, p.cpu_median, p.faults_median);
    std::printf("%-66s %6.1f ms %6.1f ms %6.1f ms %6.1f ms %7.0f\n", "bare_walk", w.wall_best,
                w.wall_median, w.cpu_best, w.cpu_median, w.faults_median);
    std::printf("%-66s %8.2fx %8.2fx %8.2fx %8.2fx\n", "ratio", p.wall_best / w.wall_best,
                p.wall_median / w.wall_median, p.cpu_best / w.cpu_best,
                p.cpu_median / w.cpu_median);
}

std::size_t status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0)
            return std::strtoull(line.c_str() + std::string(field).size(), nullptr, 10);
    }
    return 0;
}

// One pass in a child process of its own: its resident memory before the
// pass, and its peak while the pass ran (the peak is reset first).
void report_peak_memory() {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0)
        return;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        std::size_t figures[2] = {status_kib("VmRSS:"), 0};
        std::ofstream("/proc/self/clear_refs") << "5";
        parity_pass(archive_path);
        figures[1] = status_kib("VmHWM:");
        const auto wrote = ::write(pipe_ends[1], figures, sizeof figures);
        ::_exit(wrote == sizeof figures ? 0 : 1);
    }
    ::close(pipe_ends[1]);
    std::size_t figures[2] = {0, 0};
    const auto got = ::read(pipe_ends[0], figures, sizeof figures);
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (got != sizeof figures)
        return;
    std::printf(
        "peak resident memory of one parity pass: %.1f MiB (%.1f MiB before it, %.1f MiB added)\n",
        static_cast<double>(figures[1]) / 1024, static_cast<double>(figures[0]) / 1024,
        static_cast<double>(figures[1] - std::min(figures[0], figures[1])) / 1024);
}

}  // namespace

// Takes this program's own option, --processes=N (the rounds of the
// whole-process comparison; 0 skips it), out of the arguments.
int take_processes_option(int& argc, char** argv) {
    int rounds = 20;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--processes=", 0) == 0)
            rounds = std::atoi(arg.c_str() + std::strlen("--processes="));
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    return rounds;
}

int main(int argc, char** argv) {
    const int process_rounds = take_processes_option(argc, argv);
    const char* path = std::getenv("QUARNEL_PORTAL_DAT");
    if (path == nullptr || !std::filesystem::is_regular_file(path)) {
        std::fprintf(stderr,
                     "parity_pass_bench: set QUARNEL_PORTAL_DAT to an archive "
                     "(tools/bench_retail.sh writes a retail-sized one and runs this)\n");
        return 2;
    }
    archive_path = path;
    // First, while this process holds nothing else that a pass could reuse.
    report_peak_memory();
    try {
        const PassTotals& totals = expected_totals();
        std::printf(
            "archive %s: %.1f MiB, %zu directory nodes; %zu records, %zu id entries, "
            "%zu name entries\n",
            path, static_cast<double>(std::filesystem::file_size(archive_path)) / 1048576,
            expected_nodes(), totals.records, totals.id_entries, totals.name_entries);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "parity_pass_bench: %s\n", failure.what());
        return 1;
    }

    for (auto* bench : {benchmark::RegisterBenchmark("parity_pass", BM_ParityPass),
                        benchmark::RegisterBenchmark("DatDatabase::open", BM_Open),
                        benchmark::RegisterBenchmark("select_read_decode", BM_Records),
                        benchmark::RegisterBenchmark("bare_walk", BM_BareWalk)}) {
        bench->Unit(benchmark::kMicrosecond)->MinTime(0.5)->Repetitions(8);
    }
    // Each cold iteration waits for the disk; a few of them per repetition.
    for (auto* bench : {benchmark::RegisterBenchmark("parity_pass_cold", BM_ParityPassCold),
                        benchmark::RegisterBenchmark("DatDatabase::open_cold", BM_OpenCold),
                        benchmark::RegisterBenchmark("bare_walk_cold", BM_BareWalkCold)}) {
        bench->Unit(benchmark::kMicrosecond)->Iterations(4)->Repetitions(6)->UseRealTime();
    }
    quarnel_bench::RatioReporter reporter({
        {"parity_pass", "bare_walk", false},
        {"DatDatabase::open", "bare_walk", false},
        {"select_read_decode", "bare_walk", false},
        {"parity_pass_cold", "bare_walk_cold", true},
        {"DatDatabase::open_cold", "bare_walk_cold", true},
    });
    const int status = quarnel_bench::run_benchmarks(argc, argv, reporter);
    if (status != 0 || process_rounds <= 0)
        return status;
    try {
        compare_processes(process_rounds);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "parity_pass_bench: %s\n", failure.what());
        return 1;
    }
    return 0;
}
