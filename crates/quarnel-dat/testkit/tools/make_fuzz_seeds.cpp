// Writes the seed corpora of the fuzz targets, one directory per target under
// DIR: small well-formed and broken archives, archive recipes, compressed
// payloads, compressed integers, records, texts and command lines, all made
// by the testkit. The same build always writes the same seeds.

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <quarnel_dat/testkit/archive_builder.hpp>
#include <quarnel_dat/testkit/archive_recipe.hpp>
#include <quarnel_dat/testkit/broken_archives.hpp>
#include <quarnel_dat/testkit/compressor.hpp>
#include <quarnel_dat/testkit/record_encoder.hpp>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using namespace quarnel_dat::testkit;

// Archive seeds stay small so that the fuzzer's mutations stay fast.
constexpr std::size_t kMaxArchiveSeed = 64 * 1024;

// Each instance owns one target's directory, creating it and its parents. add() writes one seed
// file, replacing any of the same name, throws when writing fails and counts the seeds for main's
// report.
class Corpus {
  public:
    Corpus(const fs::path& root, std::string_view target) : dir_(root / target) {
        fs::create_directories(dir_);
    }
    void add(const std::string& name, const Bytes& bytes) {
        std::ofstream out(dir_ / name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        if (!out)
            throw std::runtime_error("cannot write " + (dir_ / name).string());
        ++count_;
    }
    void add(const std::string& name, std::string_view text) {
        add(name, Bytes(text.begin(), text.end()));
    }
    std::size_t count() const { return count_; }

  private:
    fs::path dir_;
    std::size_t count_ = 0;
};

// Picks one of eight words per step from bits 16 to 18 of a linear congruential state, and cuts
// the result to length, so the last word may be partial. The same seed always gives the same
// bytes.
Bytes text_like(std::size_t length, std::uint32_t seed) {
    static constexpr std::string_view kWords[] = {"portal ", "cell ", "mapper ", "enum ",
                                                  "data ",   "id ",   "name ",   "0x27 "};
    Bytes out;
    std::uint32_t state = seed;
    while (out.size() < length) {
        state = state * 1103515245U + 12345U;
        const std::string_view word = kWords[(state >> 16) % 8];
        out.insert(out.end(), word.begin(), word.end());
    }
    out.resize(length);
    return out;
}

// Keeps the top byte of each state of a different linear congruential generator, so the output
// depends only on length and seed.
Bytes noise(std::size_t length, std::uint32_t seed) {
    Bytes out(length);
    std::uint32_t state = seed;
    for (std::uint8_t& byte : out) {
        state = state * 1664525U + 1013904223U;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return out;
}

// Pads n in decimal to three digits, so ("archive", 7) gives "archive-007".
std::string hex_name(std::string_view prefix, std::size_t n) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%03zu", n);
    return std::string(prefix) + "-" + buffer;
}

// The last name holds a zero byte, so it is built with an explicit length of 4, because a literal
// alone would stop at the NUL.
DualDidMapperSpec small_record(std::uint32_t id) {
    DualDidMapperSpec spec;
    spec.id = id;
    spec.client_ids.numbering_type = 1;
    spec.client_ids.entries = {{1, 0x06000001}, {2, 0x06000002}, {0x10, 0x0E000003}};
    spec.client_names.numbering_type = 2;
    spec.client_names.entries = {{1, "Portal"}, {2, "Caf\xE9 \x80"}, {3, ""}};
    spec.server_ids.numbering_type = 1;
    spec.server_ids.entries = {{7, 0x27000009}};
    spec.server_names.numbering_type = 2;
    spec.server_names.entries = {{7, "\xEF\xBB\xBFUTF-8 name"},
                                 {8, std::string("\xFF\xFE"
                                                 "A\0",
                                                 4)}};
    return spec;
}

// Builds four archives, one per block size, each with nine files. Even files are text and odd
// files noise, with sizes growing by 150 and 90 bytes. Files 1, 4 and 7 are compressed, block
// order cycles through four values, and files 5 and 7 get odd chain tails. At most two entries per
// node forces a tree several levels deep.
void archives(Corpus& corpus) {
    std::size_t n = 0;
    for (const std::uint32_t block_size : {16U, 64U, 256U, 1024U}) {
        ArchiveBuilder builder(block_size);
        for (std::uint32_t i = 0; i < 9; ++i) {
            FileOptions options;
            options.compress = i % 3 == 1;
            options.chain.order = static_cast<BlockOrder>(i % 4);
            options.chain.seed = i + 1;
            if (i == 5)
                options.chain.tail_after_blocks = 1;
            if (i == 7)
                options.chain.last_next_address = 0x7FFFFFFF;
            // Even files get ids from 0x27000000 and odd files from 0x06000000, so i = 1 gives
            // 0x06000001.
            const std::uint32_t id = (i % 2 == 0 ? 0x27000000U : 0x06000000U) + i;
            builder.add_file(id, i % 2 == 0 ? text_like(40 + 150 * i, i) : noise(30 + 90 * i, i),
                             options);
        }
        DirectoryOptions directory;
        directory.max_entries_per_node = 2;
        builder.build_directory(directory);
        corpus.add(hex_name("archive", n++), builder.build());
    }
    {
        ArchiveBuilder empty;
        corpus.add(hex_name("archive", n++), empty.build());  // root 0
        Bytes bare = empty.build();
        // Resizing cuts or zero-pads the empty archive to exactly 400 bytes, depending on its
        // built length.
        bare.resize(400);
        corpus.add(hex_name("archive", n++), bare);
    }
    {
        // One root node with 61 entries, the most a node may hold. The first of each entry's six
        // fields alternates between 0 and 1.
        ArchiveBuilder leaf(256);
        NodeSpec root;
        for (std::uint32_t i = 0; i < 61; ++i)
            root.entries.push_back({i % 2, 0x0E000000U + i, 0, 0, 0, 0});
        leaf.set_root(leaf.add_node(root));
        corpus.add(hex_name("archive", n++), leaf.build());
    }
    for (const BrokenArchive& broken : broken_archives()) {
        // Only broken archives within kMaxArchiveSeed are kept.
        if (broken.bytes.size() <= kMaxArchiveSeed)
            corpus.add(hex_name("broken", n++), broken.bytes);
    }
    {
        // Compressed payloads that do not expand to what they declare, and a
        // chain that comes back to its first block.
        ArchiveBuilder damaged(256);
        // The first file takes the first 40 bytes before whole[0] is changed. The second file gets
        // the altered stream, and the third a three-byte one.
        Bytes whole = compress_lrs(text_like(600, 3));
        damaged.add_file(0x06000001, Bytes(whole.begin(), whole.begin() + 40), {.bit_flags = 1});
        whole[0] = static_cast<std::uint8_t>(whole[0] + 1);
        damaged.add_file(0x06000002, whole, {.bit_flags = 1});
        damaged.add_file(0x06000003, Bytes{1, 0, 0}, {.bit_flags = 1});
        // 1200 bytes at 252 data bytes per 256-byte block need five blocks, so blocks[2] exists to
        // be linked back to blocks[0].
        damaged.add_file(0x06000004, noise(1200, 4));
        damaged.build_directory();
        const quarnel_dat::DatFileEntry looped = damaged.entries().at(0x06000004);
        const auto& blocks = damaged.blocks_of(looped.offset);
        damaged.link(blocks[2], blocks[0]);
        corpus.add(hex_name("damaged", n++), damaged.build());
    }
}

// Builds recipes for six block sizes, including 8 and 13. Every third file is plain noise, and the
// others are patterns of period 1 + 7i and length 100 + 300i.
void recipes(Corpus& corpus) {
    std::size_t n = 0;
    const auto add = [&](const Recipe& recipe) {
        corpus.add(hex_name("recipe", n++), encode_recipe(recipe));
    };
    for (const std::uint32_t block_size : {8U, 13U, 64U, 256U, 1024U, 2048U}) {
        Recipe recipe;
        recipe.block_size = block_size;
        recipe.entries_per_node = 3;
        // Block size 13 gives 1 | (1 << 1) = 3, and 8 gives 1.
        recipe.directory_flags = static_cast<std::uint8_t>(1 | (block_size % 4) << 1);
        for (std::uint32_t i = 0; i < 10; ++i) {
            RecipeFile file;
            file.id = 0x27000000U + i * 0x1001U;
            // compress, block order, dangling link, tail after blocks
            file.flags = static_cast<std::uint8_t>((i % 2) | (i % 4) << 1 | (i == 3 ? 8 : 0) |
                                                   (i == 6 ? 2 << 4 : 0));
            file.last_link = 0xFFFFFFF0U;
            if (i % 3 == 0) {
                file.bytes = noise(20 + 37 * i, i);
            } else {
                file.period = static_cast<std::uint8_t>(1 + i * 7);
                file.pattern_length = static_cast<std::uint16_t>(100 + 300 * i);
                file.pattern_seed = i;
            }
            recipe.files.push_back(std::move(file));
        }
        add(recipe);
    }
    for (const std::uint32_t block_size : {64U, 1024U}) {
        // Chains longer than the reader fetches ahead at once: adjacent,
        // gapped, compressed.
        Recipe recipe;
        recipe.block_size = block_size;
        for (std::uint32_t i = 0; i < 3; ++i) {
            RecipeFile file;
            file.id = 0x27000100U + i;
            // The shift binds tighter than &, so the flags are 0, 2 and 1 for i = 0, 1 and 2.
            file.flags = static_cast<std::uint8_t>(i == 2 ? 1 : i << 1 & 6);
            file.period = static_cast<std::uint8_t>(200 + i);
            file.pattern_length = 150'000 + 1000 * i;
            file.pattern_seed = i;
            recipe.files.push_back(std::move(file));
        }
        add(recipe);
    }
    {
        Recipe empty;
        add(empty);
        Recipe one;
        one.files.push_back({0x06000001, 1, 0, text_like(5000, 3), 0, 0, 0});
        add(one);
    }
    {
        // Broken by patches: the header's block size, the root, a node's entry count.
        Recipe recipe;
        recipe.block_size = 64;
        recipe.entries_per_node = 2;
        for (std::uint32_t i = 0; i < 6; ++i)
            recipe.files.push_back({0x0E000000U + i, 0, 0, noise(200, i), 0, 0, 0});
        // The root is the first node placed, at 448 (the first block boundary
        // after the header); byte 248 of its payload lies in its fifth block.
        constexpr std::uint32_t kRootEntryCount = 448 + 4 * 64 + 4 + (248 - 4 * 60);
        for (const RecipePatch& patch : {RecipePatch{324, 4, 4}, RecipePatch{352, 4, 0xFFFFFF00U},
                                         RecipePatch{kRootEntryCount, 4, 62}}) {
            // Each patch goes into its own copy, so every seed carries exactly one break. The
            // entry count 62 is one over the limit of 61.
            Recipe broken = recipe;
            broken.patches.push_back(patch);
            add(broken);
        }
    }
}

// Each seed mutates a copy of a valid shape: tree, chain, dense fan-out or diamond.
void graphs(Corpus& corpus) {
    std::size_t n = 0;
    const auto add = [&](const DirectoryGraph& graph) {
        corpus.add(hex_name("graph", n++), encode_directory_graph(graph));
    };
    // Slot byte of node `index`.
    const auto to = [](std::size_t index) { return static_cast<std::uint8_t>(index + 1); };
    {
        // A binary tree of 63 nodes, each holding one entry.
        DirectoryGraph tree;
        tree.nodes.resize(63);
        for (std::size_t i = 0; i < 63; ++i) {
            tree.nodes[i].entry_count = 1;
            tree.nodes[i].id_base = static_cast<std::uint8_t>(i);
            // Nodes 0 to 30 get children 2i + 1 and 2i + 2, and nodes 31 to 62 stay leaves.
            if (2 * i + 2 < 63)
                tree.nodes[i].slots = {to(2 * i + 1), to(2 * i + 2)};
        }
        add(tree);
        tree.block_size_code = 0;  // 64-byte blocks: 29 per node
        add(tree);
        DirectoryGraph cycle = tree;
        cycle.nodes[62].entry_count = 1;
        // The last leaf points back at the root, closing a cycle.
        cycle.nodes[62].slots = {to(0)};
        add(cycle);
        DirectoryGraph overfull = tree;
        // Node 40 claims 62 entries, one more than a node may hold.
        overfull.nodes[40].entry_count = 62;
        add(overfull);
        DirectoryGraph past_end = tree;
        // 0xFF lies far past to(62) = 63, the last real node.
        past_end.nodes[50].slots = {0xFF};
        add(past_end);
    }
    {
        // A chain 64 nodes long; then every node naming all the later ones
        // in each of its slots, so children repeat over and over.
        DirectoryGraph chain;
        chain.nodes.resize(64);
        for (std::size_t i = 0; i + 1 < 64; ++i)
            chain.nodes[i].slots = {to(i + 1)};
        add(chain);
        DirectoryGraph dense;
        dense.nodes.resize(64);
        for (std::size_t i = 0; i < 64; ++i) {
            dense.nodes[i].entry_count = 61;
            dense.nodes[i].id_base = static_cast<std::uint8_t>(i % 4);
            for (std::size_t slot = 0; slot < 62; ++slot)
                dense.nodes[i].slots.push_back(to((i + 1 + slot) % 64));
        }
        add(dense);
        DirectoryGraph shared;  // a diamond: two parents, one child
        shared.nodes.resize(4);
        shared.nodes[0] = {1, 0, {to(1), to(2)}};
        shared.nodes[1] = {0, 1, {to(3)}};
        shared.nodes[2] = {0, 2, {to(3)}};
        shared.nodes[3] = {5, 3, {}};
        add(shared);
        DirectoryGraph none;
        none.root = 0xFF;
        add(none);
    }
}

// Stored payloads: compressed text, noise, runs and patterns in both the
// compressor's modes, literals only, and the format's stops.
std::vector<std::pair<std::string, Bytes>> payload_seeds() {
    std::vector<std::pair<std::string, Bytes>> seeds;
    std::size_t n = 0;
    // The counter is shared across kinds, so the names run compressed-000 to 006, lazy-007 to 009,
    // literals-010 and edge-011 to 015.
    const auto add = [&](const char* kind, Bytes bytes) {
        seeds.emplace_back(hex_name(kind, n++), std::move(bytes));
    };
    const std::vector<Bytes> originals = {
        {},
        text_like(17, 1),
        text_like(700, 2),
        text_like(6000, 3),
        noise(300, 4),
        Bytes(2000, 0),
        noise(40, 5),
    };
    for (const Bytes& original : originals)
        add("compressed", compress_lrs(original));
    // Lazy matching with 2-byte matches, the shape other compressors write,
    // scatters short references through noise and repeats short patterns.
    Bytes patterns;
    // Periods 1 to 19 at 150 bytes each make 2850 bytes.
    for (std::size_t period = 1; period < 20; ++period) {
        for (std::size_t i = 0; i < 150; ++i)
            patterns.push_back(static_cast<std::uint8_t>('a' + i % period));
    }
    for (const Bytes& original : {text_like(3000, 8), noise(2000, 9), patterns})
        add("lazy", compress_lrs(original, kLazyLrs));
    add("literals", store_lrs_literals(noise(100, 6)));
    // The format's worked example, and stops: an end marker, a cut reference,
    // a reference on empty output, a huge declared size.
    add("edge", Bytes{0x09, 0, 0, 0, 0x10, 0x61, 0x62, 0x63, 0x03, 0x04});
    add("edge", Bytes{0x20, 0, 0, 0, 0x40, 'a', 0x00, 0x00, 'b'});
    add("edge", Bytes{0x20, 0, 0, 0, 0x40, 'a', 0x01});
    add("edge", Bytes{0x20, 0, 0, 0, 0x80, 0x01, 0x02});
    Bytes huge = compress_lrs(text_like(500, 7));
    huge[0] = huge[1] = huge[2] = huge[3] = 0xFF;
    add("edge", huge);
    return seeds;
}

// Calls payload_seeds() afresh, so these are the same bytes that streamed_payloads prefixes.
void payloads(Corpus& corpus) {
    for (const auto& [name, bytes] : payload_seeds())
        corpus.add(name, bytes);
}

// The same payloads behind schedules of piece sizes (a count, then each size
// less one): whole, byte by byte, around the bytes the decoder's whole-group
// path reads at once, and block-sized.
void streamed_payloads(Corpus& corpus) {
    // {3, 29, 30, 31} means three pieces of 30, 31 and 32 bytes, and {1, 251} means one piece of
    // 252. Payload k gets schedule k mod 6.
    const std::vector<Bytes> schedules = {{0},        {1, 0},   {3, 29, 30, 31},
                                          {2, 1, 32}, {1, 251}, {4, 6, 0, 200, 2}};
    std::size_t s = 0;
    for (const auto& [name, bytes] : payload_seeds()) {
        const Bytes& schedule = schedules[s++ % schedules.size()];
        Bytes seed = schedule;
        seed.insert(seed.end(), bytes.begin(), bytes.end());
        corpus.add(name, seed);
    }
}

// Writes each value in each forced form and skips forms too narrow for it. 0, 1 and 0x7F fit all
// three forms, 0x80 and 0x3FFF fit two, and the last three fit only Four, so int-000 to int-015
// are written. The run seed concatenates them all.
void integers(Corpus& corpus) {
    std::size_t n = 0;
    Bytes all;
    for (const std::uint32_t value :
         {0U, 1U, 0x7FU, 0x80U, 0x3FFFU, 0x4000U, 0x10302U, 0x3FFFFFFFU}) {
        for (const IntForm form : {IntForm::One, IntForm::Two, IntForm::Four}) {
            try {
                const Bytes one = encode_compressed_u32(value, form);
                all.insert(all.end(), one.begin(), one.end());
                corpus.add(hex_name("int", n++), one);
            } catch (const std::invalid_argument&) {
                // the form cannot hold the value
            }
        }
    }
    corpus.add(hex_name("run", n++), all);
    // A first byte marking the two-byte form with no second byte, then a four-byte form missing
    // its last byte.
    corpus.add(hex_name("cut", n++), Bytes{0x81});
    corpus.add(hex_name("cut", n++), Bytes{0xC0, 0x00, 0x05});
}

void records(Corpus& corpus) {
    std::size_t n = 0;
    corpus.add(hex_name("record", n++), Bytes{0x05, 0, 0, 0x27, 1, 0, 2, 0, 1, 0, 2, 0});
    DualDidMapperSpec spec = small_record(0x27000001);
    // Minimal forms throughout. The copy below widens counts to four bytes and string lengths to
    // two, and adds two trailing bytes.
    corpus.add(hex_name("record", n++), encode_dual_did_mapper(spec));
    spec.count_form = IntForm::Four;
    spec.length_form = IntForm::Two;
    spec.trailing = {0xDE, 0xAD};
    corpus.add(hex_name("record", n++), encode_dual_did_mapper(spec));
    DualDidMapperSpec duplicates = small_record(0x27000002);
    duplicates.client_ids.entries = {{5, 10}, {5, 20}};
    duplicates.server_names.entries = {{1, "a"}, {1, "b"}};
    corpus.add(hex_name("record", n++), encode_dual_did_mapper(duplicates));
    DualDidMapperSpec lying = small_record(0x27000003);
    // Declares 0x3FFFFFFF names while only three follow.
    lying.client_names.declared_count = 0x3FFFFFFF;
    corpus.add(hex_name("record", n++), encode_dual_did_mapper(lying));
    Bytes cut = encode_dual_did_mapper(small_record(0x27000004));
    // Dropping the last three bytes cuts the record inside its final table.
    cut.resize(cut.size() - 3);
    corpus.add(hex_name("record", n++), cut);
    DualDidMapperSpec big;
    big.id = 0x27000005;
    // 200 entries exceed 0x7F, so even the minimal count takes the two-byte form.
    for (std::uint32_t i = 0; i < 200; ++i) {
        big.client_ids.entries.push_back({i, 0x06000000U + i});
        big.server_names.entries.push_back({i, "name " + std::to_string(i)});
    }
    corpus.add(hex_name("record", n++), encode_dual_did_mapper(big));
}

void texts(Corpus& corpus) {
    std::size_t n = 0;
    // Literals are split wherever a hex escape is followed by a hex digit such as 'B' or 'c',
    // which the escape would otherwise absorb. Samples with zero bytes take explicit lengths.
    const std::vector<std::string> samples = {
        "",
        "plain ASCII",
        "A\x80"
        "B \x81\x8D\x8F\x90\x9D \xA0\xFF",
        "\xEF\xBB\xBF"
        "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
        "\xEF\xBB\xBF"
        "bad \xC0\xAF \xED\xA0\x80 \xF4\x90\x80\x80 \xE2\x82",
        std::string("\xFF\xFE"
                    "A\0"
                    "\x3D\xD8\x00\xDE",
                    8),
        std::string("\xFE\xFF"
                    "\0A"
                    "\xD8\x3D"
                    "\xDE\x00"
                    "\xDC\x00",
                    10),
        std::string("\xFF\xFE"
                    "A",
                    3),
        std::string("\xFF\xFE"
                    "\x00\xD8"
                    "B\0",
                    6),
    };
    for (const std::string& sample : samples)
        corpus.add(hex_name("text", n++), sample);
}

void command_lines(Corpus& corpus) {
    std::size_t n = 0;
    const std::vector<std::vector<std::string_view>> lines = {
        {},
        {"--list"},
        {"--exact", "all_retail_dual_did_mappers_parse"},
        {"--test-threads=4", "--nocapture", "motion"},
        {"--test-threads", "1", "--skip", "table", "-q"},
        {"--format", "terse", "--color=never", "--show-output"},
        {"-Z", "unstable-options", "--format=json", "--report-time"},
        {"--include-ignored", "--ignored", "--bench", "--test"},
        {"--logfile", "log.txt", "--", "--list"},
        {"-h"},
        {"--test-threads=0"},
        {"--color", "sometimes"},
    };
    for (const auto& line : lines) {
        std::string joined;
        // Arguments are joined with NUL separators, so an empty line gives an empty seed.
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (i > 0)
                joined.push_back('\0');
            joined.append(line[i]);
        }
        corpus.add(hex_name("args", n++), joined);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Exactly one argument is accepted, and one starting with '-', such as -h, gets the usage text
    // and exit code 2.
    if (argc != 2 || std::string_view(argv[1]).starts_with("-")) {
        std::fputs(
            "Usage: make_fuzz_seeds DIR\n"
            "Writes the seed corpus of every fuzz target to DIR/<target>/.\n",
            stderr);
        return 2;
    }
    try {
        const fs::path root = argv[1];
        // database_open_fuzz and checked_read_fuzz get the same archive seeds.
        const std::pair<const char*, void (*)(Corpus&)> targets[] = {
            {"database_open_fuzz", archives},
            {"database_recipe_fuzz", recipes},
            {"database_graph_fuzz", graphs},
            {"decompress_fuzz", payloads},
            {"decompress_stream_fuzz", streamed_payloads},
            {"compressed_int_fuzz", integers},
            {"dual_did_mapper_fuzz", records},
            {"decode_text_fuzz", texts},
            {"runner_options_fuzz", command_lines},
            {"checked_read_fuzz", archives},
        };
        // Targets are written in order. A thrown error stops the rest and exits 1, leaving the
        // directories already written in place.
        for (const auto& [name, write] : targets) {
            Corpus corpus(root, name);
            write(corpus);
            std::printf("%s: %zu seeds\n", name, corpus.count());
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make_fuzz_seeds: %s\n", error.what());
        return 1;
    }
    return 0;
}
