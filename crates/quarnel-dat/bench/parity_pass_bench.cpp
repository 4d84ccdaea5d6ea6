// The whole parity pass in-process (open, select the dual data-id mapper
// records, read and decode each, check its id and its length) on a
// retail-sized archive, beside DatDatabase::open alone and the bare walk of
// the directory, with a warm page cache and with the archive evicted from it
// before every iteration. Closes with the ratios to the bare walk and the
// peak resident memory of one pass.
//
//     QUARNEL_PORTAL_DAT=build/retail/portal.dat build/bin/parity_pass_bench
//
// tools/bench_retail.sh writes the archive and runs this.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <quarnel_dat/cursor.hpp>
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
    for (const std::uint32_t id : ids) {
        auto bytes = database.get_file(id);
        if (!bytes)
            throw std::runtime_error("read: " + bytes.error().message());
        quarnel_dat::Cursor cursor(std::move(*bytes));
        auto mapper = quarnel_dat::DualDidMapper::read_le(cursor);
        if (!mapper)
            throw std::runtime_error("parse: " + mapper.error().message());
        if (mapper->id != id || cursor.position() != cursor.size())
            throw std::runtime_error("record does not match its entry");
        totals.id_entries += mapper->client_enum_to_id.size() + mapper->server_enum_to_id.size();
        totals.name_entries +=
            mapper->client_enum_to_name.size() + mapper->server_enum_to_name.size();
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
    for (auto _ : state)
        check_pass(state);
}
void BM_Open(benchmark::State& state) {
    for (auto _ : state)
        open_once(state);
}
void BM_BareWalk(benchmark::State& state) {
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
    for (auto _ : state) {
        if (check_records(*db) != expected_totals())
            state.SkipWithError("the records gave other totals");
    }
}
void BM_ParityPassCold(benchmark::State& state) {
    quarnel_bench::run_cold(state, archive_path, [&] { check_pass(state); });
}
void BM_OpenCold(benchmark::State& state) {
    quarnel_bench::run_cold(state, archive_path, [&] { open_once(state); });
}
void BM_BareWalkCold(benchmark::State& state) {
    quarnel_bench::run_cold(state, archive_path, [&] { walk_once(state); });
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

int main(int argc, char** argv) {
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
    return quarnel_bench::run_benchmarks(argc, argv, reporter);
}
