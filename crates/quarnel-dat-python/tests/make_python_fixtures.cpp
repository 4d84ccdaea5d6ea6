// Writes the archives the Python tests open, with what each must give back,
// into the directory named on the command line:
//
//   portal.dat, portal.tsv   a portal archive: Texture ids under both of its
//                            top bytes (0x06, 0x07), dual data-id mapper
//                            records, compressed and multi-block files, and
//                            200 audio files for the threads; one line per
//                            file: id, bit_flags, timestamp, version
//   expected/ID.bin          each file's bytes as a read must return them
//   mapper.bin               the record stored as 0x27000002, with two bytes
//                            after it
//   cell.dat                 a cell archive (256-byte blocks)
//   cut.dat                  a directory at the front and its last file cut
//                            off in the middle (id 0x0E000002; 0x0E000001
//                            reads)
//   short.dat                file 0x0E000001 stored compressed, its declared
//                            size 1000 where its stream gives 600 bytes
//   broken/N.dat, broken.tsv the testkit's broken archives; one line each:
//                            file, name, id or "-" (opening fails), the
//                            error's variant, text its message contains

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <quarnel_dat/error.hpp>
#include <quarnel_dat/testkit/archive_builder.hpp>
#include <quarnel_dat/testkit/broken_archives.hpp>
#include <quarnel_dat/testkit/compressor.hpp>
#include <quarnel_dat/testkit/record_encoder.hpp>

namespace {

namespace fs = std::filesystem;
namespace tk = quarnel_dat::testkit;
using quarnel_dat::DatError;

// The variant names, in DatError's declaration order.
constexpr std::string_view kVariantNames[] = {"Io",
                                              "BinRead",
                                              "NotFound",
                                              "DuplicateId",
                                              "DuplicateNamespacedId",
                                              "InvalidMagic",
                                              "UnsupportedVersion",
                                              "InvalidNamespace",
                                              "Corruption",
                                              "DecompressionFailed",
                                              "PathError",
                                              "Other"};
static_assert(std::size(kVariantNames) == std::variant_size_v<DatError::Variant>);

std::string hex_id(std::uint32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", id);
    return text;
}

void write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::uint8_t> payload(std::uint32_t id, std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t state = id;
    for (std::size_t i = 0; i < size; ++i) {
        state = state * 1103515245U + 12345U;
        // Text with some noise, so compressed files shrink.
        bytes[i] = i % 5 == 0 ? static_cast<std::uint8_t>(state >> 24)
                              : static_cast<std::uint8_t>('a' + (i / 4) % 26);
    }
    return bytes;
}

tk::DualDidMapperSpec mapper_spec() {
    tk::DualDidMapperSpec spec;
    spec.id = 0x27000002;
    spec.client_ids = {1, {{5, 10}, {5, 20}, {7, 0x06000001}}, std::nullopt};
    spec.client_names = {2,
                         {{1,
                           "A\x80"
                           "B"},
                          {2, ""}},
                         std::nullopt};
    spec.server_ids = {3, {}, std::nullopt};
    spec.server_names = {4, {{3, "\xEF\xBB\xBFHi"}}, std::nullopt};
    spec.trailing = {0xAA, 0xBB};
    return spec;
}

void write_portal(const fs::path& dir) {
    tk::ArchiveBuilder builder(1024);
    std::ofstream manifest(dir / "portal.tsv");
    fs::create_directories(dir / "expected");
    const auto add = [&](std::uint32_t id, std::vector<std::uint8_t> bytes,
                         tk::FileOptions options) {
        write_file(dir / "expected" / (hex_id(id) + ".bin"), bytes);
        const std::uint32_t flags = options.bit_flags | (options.compress ? 1U : 0U);
        manifest << hex_id(id) << '\t' << flags << '\t' << options.timestamp << '\t'
                 << options.version << '\n';
        builder.add_file(id, std::move(bytes), options);
    };
    const tk::BlockOrder orders[] = {tk::BlockOrder::Sequential, tk::BlockOrder::Reversed,
                                     tk::BlockOrder::Shuffled, tk::BlockOrder::Gapped};

    add(0x01000001, {}, {});
    add(0x06000001, payload(0x06000001, 300), {});
    add(0x06000002, payload(0x06000002, 5000), {.compress = true});
    add(0x07000001, payload(0x07000001, 2500), {.chain = {.order = tk::BlockOrder::Shuffled}});
    add(0x0700ABCD, payload(0x0700ABCD, 900), {.compress = true});
    add(0x0E000001, payload(0x0E000001, 3000),
        {.bit_flags = 4, .timestamp = 1700000000, .version = 7});
    tk::DualDidMapperSpec smallest;
    smallest.id = 0x27000001;
    add(0x27000001, tk::encode_dual_did_mapper(smallest), {});
    const auto record = tk::encode_dual_did_mapper(mapper_spec());
    write_file(dir / "mapper.bin", record);
    add(0x27000002, record, {.compress = true, .chain = {.order = tk::BlockOrder::Reversed}});
    add(0x78000001, payload(0x78000001, 64), {});
    for (std::uint32_t i = 0; i < 200; ++i) {
        const std::uint32_t id = 0x0A000000U + i;
        tk::FileOptions options{.compress = i % 5 == 0};
        options.chain.order = orders[i % 4];
        options.chain.seed = id;
        add(id, payload(id, (i * 977U) % 6000U), options);
    }
    builder.build_directory({.max_entries_per_node = 7});
    builder.write(dir / "portal.dat");
}

void write_cell(const fs::path& dir) {
    tk::ArchiveBuilder builder(256);
    for (const std::uint32_t id : {0x1234FFFFU, 0x1234FFFEU, 0x12340100U, 0x12340101U, 0x56780100U,
                                   0x12340000U, 0xFFFF0001U})
        builder.add_file(id, payload(id, 100));
    builder.build_directory();
    builder.write(dir / "cell.dat");
}

void write_cut(const fs::path& dir) {
    tk::ArchiveBuilder builder(1024);
    const std::uint32_t root = builder.reserve_node();
    const auto first = payload(0x0E000001, 1500);
    const auto last = payload(0x0E000002, 8000);
    tk::NodeSpec spec;
    spec.entries.push_back({0, 0x0E000001, builder.add_chain(first), 1500, 0, 0});
    spec.entries.push_back({0, 0x0E000002, builder.add_chain(last), 8000, 0, 0});
    builder.set_node(root, spec);
    builder.set_root(root);
    std::vector<std::uint8_t> image = builder.build();
    image.resize(image.size() - 4000);
    write_file(dir / "cut.dat", image);
}

void write_short(const fs::path& dir) {
    tk::ArchiveBuilder builder(1024);
    std::vector<std::uint8_t> stored = tk::compress_lrs(payload(0x0E000001, 600));
    tk::store_u32_le(stored.data(), 1000);  // declares more than the stream gives
    tk::NodeSpec spec;
    spec.entries.push_back({1, 0x0E000001, builder.add_chain(stored),
                            static_cast<std::uint32_t>(stored.size()), 0, 0});
    builder.set_root(builder.add_node(spec));
    write_file(dir / "short.dat", builder.build());
}

void write_broken(const fs::path& dir) {
    fs::create_directories(dir / "broken");
    std::ofstream manifest(dir / "broken.tsv");
    std::size_t n = 0;
    for (const tk::BrokenArchive& broken : tk::broken_archives()) {
        const std::string file = "broken/" + std::to_string(n++) + ".dat";
        write_file(dir / file, broken.bytes);
        manifest << file << '\t' << broken.name << '\t'
                 << (broken.file_id ? hex_id(*broken.file_id) : "-") << '\t'
                 << kVariantNames[static_cast<std::size_t>(broken.error)] << '\t'
                 << broken.message_part << '\n';
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: make_python_fixtures DIR\n", stderr);
        return 2;
    }
    try {
        const fs::path dir = argv[1];
        fs::create_directories(dir);
        write_portal(dir);
        write_cell(dir);
        write_cut(dir);
        write_short(dir);
        write_broken(dir);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "make_python_fixtures: %s\n", failure.what());
        return 1;
    }
    return 0;
}
