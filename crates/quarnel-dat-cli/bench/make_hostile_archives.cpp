// Writes the archives the command's memory is measured on (tools/bench_extract.sh):
//
//   DIR/sparse.dat    4 GiB, sparse (a few KiB on disk): a directory of two
//                     entries, a plain payload of 1 GiB and a compressed one
//                     of 256 MiB that declares nearly 4 GiB
//   DIR/records.dat   dual data-id mapper records of the smallest name
//                     entries (a 4-byte key, an empty name), just under the
//                     size verify decodes, several of them
//
//     make_hostile_archives DIR

#include <cstdio>
#include <exception>
#include <filesystem>

#include <quarnel_dat/testkit/archive_builder.hpp>
#include <quarnel_dat/testkit/record_encoder.hpp>

#include "commands.hpp"

namespace {

namespace fs = std::filesystem;
using quarnel_dat::testkit::ArchiveBuilder;

void write_sparse(const fs::path& path) {
    ArchiveBuilder builder;
    const std::vector<std::uint8_t> start(16, 'x');
    const std::uint32_t plain = builder.add_chain(start);
    std::vector<std::uint8_t> head(16, 0);
    quarnel_dat::testkit::store_u32_le(head.data(), 0xFFFFFFF0U);
    const std::uint32_t packed = builder.add_chain(head);
    quarnel_dat::testkit::NodeSpec root;
    root.entries = {{0, 0x06000001, plain, 1U << 30, 0, 0},
                    {1, 0x06000002, packed, 256U << 20, 0, 0}};
    builder.set_root(builder.add_node(root));
    builder.write(path);
    fs::resize_file(path, std::uint64_t{4} << 30);
}

void write_records(const fs::path& path) {
    ArchiveBuilder builder;
    // 5 bytes per entry: as many entries as fit under the decode limit.
    const std::uint32_t entries =
        static_cast<std::uint32_t>((quarnel_cli::kRecordDecodeLimit - 64) / 5);
    for (std::uint32_t n = 0; n < 8; ++n) {
        quarnel_dat::testkit::DualDidMapperSpec spec;
        spec.id = 0x27000001 + n;
        for (std::uint32_t key = 0; key < entries; ++key)
            spec.server_names.entries.emplace_back(key, "");
        builder.add_file(spec.id, quarnel_dat::testkit::encode_dual_did_mapper(spec),
                         {.compress = n % 2 == 1});
    }
    builder.write(path);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: make_hostile_archives DIR\n", stderr);
        return 2;
    }
    try {
        const fs::path dir = argv[1];
        fs::create_directories(dir);
        write_sparse(dir / "sparse.dat");
        write_records(dir / "records.dat");
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "make_hostile_archives: %s\n", failure.what());
        return 1;
    }
    return 0;
}
