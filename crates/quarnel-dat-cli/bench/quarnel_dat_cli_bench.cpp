// quarnel-dat's subcommands in-process on a retail-sized archive, each beside
// the plain library use it must keep up with:
//
//   verify --jobs 1   against open + a loop calling get_file_into on every
//                     entry, one vector reused (both open, read everything and
//                     release the database; compared by CPU time, one thread
//                     each); the loop is also run with positioned reads, as
//                     the command opens archives (get_file_loop_pread)
//   verify --jobs 2   against verify --jobs 1 (real time: two threads)
//   ls                against DatDatabase::open alone (both leave the release
//                     of the database out of the timing; both open as the
//                     command does, with positioned reads)
//
//     tools/bench_cli.sh      writes the archive and runs this
//     QUARNEL_PORTAL_DAT=build/retail/portal.dat build/bin/quarnel_dat_cli_bench

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <quarnel_dat/database.hpp>

#include "bench_support.hpp"
#include "commands.hpp"

namespace {

std::filesystem::path archive_path;
std::FILE* null_output = nullptr;

quarnel_cli::Streams quiet_streams() {
    return quarnel_cli::Streams{null_output, null_output, false, false};
}

// As the command opens archives: positioned reads, no mapping.
constexpr quarnel_dat::OpenOptions kCommandOpen{.memory_map = false};

// What a program written against the library does to read every file.
std::uint64_t get_file_loop(const quarnel_dat::OpenOptions& options) {
    auto db = quarnel_dat::DatDatabase::open(archive_path, options);
    if (!db)
        throw std::runtime_error("open failed");
    std::uint64_t bytes = 0;
    std::vector<std::uint8_t> content;
    for (const quarnel_dat::DatFileEntry& entry : db->files) {
        if (db->get_file_into(entry.id, content))
            bytes += content.size();
    }
    return bytes;
}

void BM_GetFileLoop(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(get_file_loop({}));
}

void BM_GetFileLoopPread(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(get_file_loop(kCommandOpen));
}

void BM_Verify(benchmark::State& state) {
    quarnel_cli::VerifyOptions options;
    options.archive = archive_path.string();
    options.jobs = static_cast<unsigned>(state.range(0));
    options.quiet = true;
    for (auto _ : state) {
        if (quarnel_cli::run_verify(options, quiet_streams()) != quarnel_cli::kOk)
            state.SkipWithError("verify found problems");
    }
}

void BM_Open(benchmark::State& state) {
    for (auto _ : state) {
        auto db = quarnel_dat::DatDatabase::open(archive_path, kCommandOpen);
        if (!db) {
            state.SkipWithError("open failed");
            return;
        }
        benchmark::DoNotOptimize(db->files.size());
        state.PauseTiming();
        db = quarnel_dat::Result<quarnel_dat::DatDatabase>(quarnel_dat::DatError::Other{""});
        state.ResumeTiming();
    }
}

void BM_Ls(benchmark::State& state) {
    quarnel_cli::LsOptions options;
    options.archive = archive_path.string();
    for (auto _ : state) {
        auto db = quarnel_dat::DatDatabase::open(archive_path, kCommandOpen);
        if (!db) {
            state.SkipWithError("open failed");
            return;
        }
        quarnel_cli::list_archive(*db, options, quiet_streams());
        state.PauseTiming();
        db = quarnel_dat::Result<quarnel_dat::DatDatabase>(quarnel_dat::DatError::Other{""});
        state.ResumeTiming();
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* path = std::getenv("QUARNEL_PORTAL_DAT");
    if (path == nullptr || !std::filesystem::is_regular_file(path)) {
        std::fprintf(stderr,
                     "quarnel_dat_cli_bench: set QUARNEL_PORTAL_DAT to an archive "
                     "(tools/bench_cli.sh writes a retail-sized one and runs this)\n");
        return 2;
    }
    archive_path = path;
    null_output = std::fopen("/dev/null", "w");
    if (null_output == nullptr)
        return 2;
    std::printf("archive %s: %.1f MiB\n", path,
                static_cast<double>(std::filesystem::file_size(archive_path)) / 1048576);

    // Reading the whole archive takes a while; a few iterations per repetition.
    for (auto* bench : {benchmark::RegisterBenchmark("get_file_loop", BM_GetFileLoop),
                        benchmark::RegisterBenchmark("get_file_loop_pread", BM_GetFileLoopPread),
                        benchmark::RegisterBenchmark("verify_jobs1", BM_Verify)->Arg(1),
                        benchmark::RegisterBenchmark("verify_jobs2", BM_Verify)->Arg(2)}) {
        bench->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(6)->UseRealTime();
    }
    for (auto* bench : {benchmark::RegisterBenchmark("DatDatabase::open", BM_Open),
                        benchmark::RegisterBenchmark("ls", BM_Ls)}) {
        bench->Unit(benchmark::kMicrosecond)->MinTime(0.5)->Repetitions(8);
    }
    quarnel_bench::RatioReporter reporter({
        {"verify_jobs1", "get_file_loop", false},
        {"verify_jobs1", "get_file_loop_pread", false},
        {"verify_jobs2", "verify_jobs1", true},
        {"ls", "DatDatabase::open", false},
    });
    const int status = quarnel_bench::run_benchmarks(argc, argv, reporter);
    std::fclose(null_output);
    return status;
}
