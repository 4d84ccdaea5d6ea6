// Reading every file of an archive, warm page cache, against a plain
// baseline that maps the archive once, follows each chain in the mapping into
// one reused vector and expands compressed payloads with a straightforward
// one-token-at-a-time decoder (checking the size, as a checked read does).
//
//     build/bin/read_bench --archive=build/retail/portal.dat --archive=build/retail/scattered.dat
//
// Each archive's name (its file name without extension) labels its cases:
// get_file (a fresh vector per file, as most callers write it),
// get_file_into and get_file_checked_into (one reused vector), stream (the
// checked stream of every file, each piece touched once), and mapped_copy,
// the baseline. The closing lines give the ratios of the best repetitions.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <quarnel_dat/database.hpp>
#include <quarnel_dat/detail/little_endian.hpp>

#include "bench_support.hpp"

namespace {

using quarnel_dat::DatDatabase;
using quarnel_dat::DatFileEntry;
using quarnel_dat::detail::load_u32_le;

// The archive mapped read-only, once.
class Mapping {
  public:
    // Opens the archive only long enough to map it: the mapping stays valid after the descriptor
    // is closed, and the size comes from the filesystem, so an empty archive fails with "cannot
    // map" because a zero-length mmap is refused.
    explicit Mapping(const std::filesystem::path& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            throw std::runtime_error("cannot open " + path.string());
        size_ = static_cast<std::size_t>(std::filesystem::file_size(path));
        void* at = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0);
        ::close(fd);
        if (at == MAP_FAILED)
            throw std::runtime_error("cannot map " + path.string());
        bytes_ = static_cast<const std::uint8_t*>(at);
    }
    // munmap takes a non-const pointer, hence the cast; copying is deleted below so each mapping
    // is unmapped exactly once.
    ~Mapping() { ::munmap(const_cast<std::uint8_t*>(bytes_), size_); }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    const std::uint8_t* bytes() const noexcept { return bytes_; }
    std::size_t size() const noexcept { return size_; }

  private:
    const std::uint8_t* bytes_ = nullptr;
    std::size_t size_ = 0;
};

// The chain at `offset` copied out of the mapping, as the plain algorithm
// reads it; false when it leaves the file.
bool copy_chain(const Mapping& map, std::uint32_t block_size, std::uint32_t offset,
                std::uint32_t size, std::vector<std::uint8_t>& out) {
    // Each block opens with a little-endian 4-byte offset of the next block, then payload. For
    // example, with block_size 256 and size 600 the chain gives 252, 252 and then 96 bytes. A zero
    // next offset marks the last block, which supplies whatever is still owed. A size of zero
    // returns true without touching the mapping.
    out.resize(size);
    std::size_t done = 0;
    // Held in 64 bits so that offset + 4 + take cannot wrap before it is compared with the
    // mapping's size.
    std::uint64_t current = offset;
    while (done < size) {
        // The link is bounds-checked before it is loaded, and the payload separately below, since
        // either can run past the end.
        if (current + 4 > map.size())
            return false;
        const std::uint32_t next = load_u32_le(map.bytes() + current);
        const std::size_t take =
            next == 0 ? size - done : std::min<std::size_t>(size - done, block_size - 4);
        if (current + 4 + take > map.size())
            return false;
        std::memcpy(out.data() + done, map.bytes() + current + 4, take);
        done += take;
        current = next;
    }
    return true;
}

// A straightforward decoder: one token at a time, a back-reference copied
// byte by byte only where it overlaps what it writes.
bool expand(const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& out) {
    // The first 4 bytes give the expanded size. After them, a control byte governs the next eight
    // tokens, highest bit first: a clear bit is one literal byte, a set bit a two-byte
    // back-reference.
    if (in.size() < 4)
        return false;
    const std::uint32_t declared = load_u32_le(in.data());
    out.resize(declared);
    std::size_t n = 0;
    std::size_t p = 4;
    unsigned control = 0;
    unsigned mask = 0;
    while (n < declared && p < in.size()) {
        // Loading a new control byte consumes no token, so it skips the shift at the bottom of the
        // loop.
        if (mask == 0) {
            control = in[p++];
            mask = 0x80;
            continue;
        }
        if ((control & mask) != 0) {
            if (in.size() - p < 2)
                break;
            // For example, the bytes 0x05 0x31 give distance 0x305 (773): the low byte plus the
            // high nibble of the second byte as bits 8 to 11. The length is 0x1 + 2 = 3, clipped
            // to what is still owed.
            const std::size_t distance = in[p] | static_cast<std::size_t>(in[p + 1] >> 4) << 8;
            const std::size_t length = std::min<std::size_t>((in[p + 1] & 0x0F) + 2, declared - n);
            p += 2;
            // A zero distance, or a reference before any output, stops decoding, and the size
            // check at the end then reports false.
            if (distance == 0 || n == 0)
                break;
            // Where the reference reaches back before the start of the output, each such position
            // reads the first output byte instead.
            if (distance > n) {
                for (std::size_t i = 0; i < length; ++i, ++n)
                    out[n] = out[n >= distance ? n - distance : 0];
            } else if (distance >= length) {
                std::memcpy(out.data() + n, out.data() + n - distance, length);
                n += length;
            } else {
                // Overlapping copy: going byte by byte lets fresh output be reread, so distance 1
                // with length 5 repeats the last byte five times.
                for (std::size_t i = 0; i < length; ++i, ++n)
                    out[n] = out[n - distance];
            }
        } else {
            out[n++] = in[p++];
        }
        mask >>= 1;
    }
    // True only when exactly the declared size was produced; running out of input returns false,
    // and input left over is ignored.
    return n == declared;
}

// One archive under test. bytes is the total of its checked reads from main, used as every case's
// processed-bytes figure so that their throughputs compare.
struct Loaded {
    std::string name;
    std::filesystem::path path;
    std::unique_ptr<DatDatabase> db;
    std::unique_ptr<Mapping> map;
    std::uint64_t bytes = 0;  // of every file, expanded
};

// Benchmarks are registered with references to these elements, so the vector must not grow once
// registration starts.
std::vector<Loaded>& archives() {
    static std::vector<Loaded> loaded;
    return loaded;
}

// Both buffers live across iterations, so the baseline pays no allocation once they have grown to
// their largest.
void mapped_copy(benchmark::State& state, const Loaded& a) {
    std::vector<std::uint8_t> stored;
    std::vector<std::uint8_t> expanded;
    for (auto _ : state) {
        std::uint64_t total = 0;
        for (const DatFileEntry& entry : a.db->files) {
            if (!copy_chain(*a.map, a.db->header.block_size, entry.offset, entry.size, stored))
                state.SkipWithError("chain leaves the file");
            if (entry.is_compressed()) {
                if (!expand(stored, expanded))
                    state.SkipWithError("short expansion");
                total += expanded.size();
            } else {
                total += stored.size();
            }
        }
        // Keeps the summed sizes observable so the read loop cannot be discarded.
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(a.bytes));
}

// A new vector for every file, so each read's allocation is part of the time.
void get_file(benchmark::State& state, const Loaded& a) {
    for (auto _ : state) {
        std::uint64_t total = 0;
        for (const DatFileEntry& entry : a.db->files) {
            auto bytes = a.db->get_file(entry.id);
            if (!bytes)
                state.SkipWithError("read failed");
            else
                total += bytes->size();
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(a.bytes));
}

// Read is a member pointer with the (id, vector&) shape shared by get_file_into and
// get_file_checked_into; one vector is reused across all files and iterations.
template <auto Read>
void read_into(benchmark::State& state, const Loaded& a) {
    std::vector<std::uint8_t> bytes;
    for (auto _ : state) {
        std::uint64_t total = 0;
        for (const DatFileEntry& entry : a.db->files) {
            if (!((*a.db).*Read)(entry.id, bytes))
                state.SkipWithError("read failed");
            total += bytes.size();
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(a.bytes));
}

void stream(benchmark::State& state, const Loaded& a) {
    for (auto _ : state) {
        std::uint64_t total = 0;
        for (const DatFileEntry& entry : a.db->files) {
            auto file = a.db->stream_file(entry.id);
            if (!file) {
                state.SkipWithError("stream failed");
                continue;
            }
            while (true) {
                auto piece = file->next();
                if (!piece) {
                    state.SkipWithError("stream failed");
                    break;
                }
                if (piece->empty())
                    break;
                // Adding the first byte makes each piece actually read, not just counted; an empty
                // piece ends the file.
                total += piece->size() + piece->front();
            }
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(a.bytes));
}

// Takes the --archive=PATH arguments out of argv.
std::vector<std::filesystem::path> take_archives(int& argc, char** argv) {
    std::vector<std::filesystem::path> paths;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The prefix "--archive=" is 10 characters, hence substr(10); other arguments are
        // compacted in order for the benchmark library, argv[0] kept.
        if (arg.starts_with("--archive="))
            paths.emplace_back(arg.substr(10));
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    return paths;
}

}  // namespace

int main(int argc, char** argv) {
    const auto paths = take_archives(argc, argv);
    if (paths.empty()) {
        std::fprintf(stderr, "usage: read_bench --archive=PATH... [benchmark options]\n");
        return 2;
    }
    std::vector<quarnel_bench::RatioReporter::Pair> pairs;
    for (const auto& path : paths) {
        // Every file is read once with a checked read before anything is timed. A failure here
        // exits with status 1, so no case runs on an archive that does not read back whole.
        auto db = DatDatabase::open(path);
        if (!db) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), db.error().message().c_str());
            return 1;
        }
        Loaded a;
        a.name = path.stem().string();
        a.path = path;
        a.db = std::make_unique<DatDatabase>(std::move(*db));
        a.map = std::make_unique<Mapping>(path);
        for (const DatFileEntry& entry : a.db->files) {
            auto bytes = a.db->get_file_checked(entry.id);
            if (!bytes) {
                std::fprintf(stderr, "%s: 0x%08X: %s\n", path.c_str(), entry.id,
                             bytes.error().message().c_str());
                return 1;
            }
            a.bytes += bytes->size();
        }
        archives().push_back(std::move(a));
    }
    for (const Loaded& a : archives()) {
        // Each case is named kind/archive and timed by wall clock alongside process CPU time.
        // Every case other than the baseline is paired with the same archive's mapped_copy for the
        // closing ratios.
        const auto add = [&](const std::string& kind, auto body) {
            benchmark::RegisterBenchmark((kind + "/" + a.name).c_str(), body, std::cref(a))
                ->Unit(benchmark::kMillisecond)
                ->MeasureProcessCPUTime()
                ->UseRealTime()
                ->Repetitions(8);
            if (kind != "mapped_copy")
                pairs.push_back({kind + "/" + a.name, "mapped_copy/" + a.name, false});
        };
        add("mapped_copy", mapped_copy);
        add("get_file", get_file);
        add("get_file_into", read_into<&DatDatabase::get_file_into>);
        add("get_file_checked_into", read_into<&DatDatabase::get_file_checked_into>);
        add("stream", stream);
    }
    quarnel_bench::RatioReporter reporter(std::move(pairs));
    return quarnel_bench::run_benchmarks(argc, argv, reporter);
}
