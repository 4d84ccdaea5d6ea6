// Writes a synthetic portal archive holding dual data-id mapper records among
// files of other kinds, and prints the line the parity check reports for it.
// The data is made up: it exercises the reader, it is not game data.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <quarnel_dat/testkit/archive_builder.hpp>
#include <quarnel_dat/testkit/record_encoder.hpp>

namespace {

using quarnel_dat::testkit::ArchiveBuilder;
using quarnel_dat::testkit::BlockOrder;
using quarnel_dat::testkit::DualDidMapperSpec;
using quarnel_dat::testkit::FileOptions;
using quarnel_dat::testkit::IntForm;

// Printed to stdout for -h or --help and to stderr after any argument error. The string_view
// refers to a string literal, so `data()` is null-terminated and can go straight to fputs and
// printf. The defaults it states match the initialisers in Options.
constexpr std::string_view kUsage =
    "Usage: make_sample_archive [--files N] [--records N] [--mean-size BYTES] [--seed N]\n"
    "                           [--scattered] PATH\n"
    "\n"
    "Writes a synthetic portal archive to PATH: N files in all (default 64), of which\n"
    "--records (default 6) are dual data-id mapper records, some stored compressed and\n"
    "some spanning many blocks; the other files have --mean-size bytes on average\n"
    "(default 700). The same options and seed always give the same archive.\n"
    "Prints the summary line the parity check reports for the archive.\n"
    "\n"
    "--scattered lays the blocks of every file out in a random order, as in an\n"
    "archive that was rewritten many times.\n"
    "\n"
    "A retail-sized archive: --files 100000 --records 20 --mean-size 3000\n";

// Filled by parse_options. Each field starts at the default the usage text names, and an empty
// path means no PATH was given.
struct Options {
    std::uint64_t files = 64;
    std::uint64_t records = 6;
    std::uint64_t mean_size = 700;
    std::uint64_t seed = 1;
    bool scattered = false;
    std::filesystem::path path;
};

// splitmix64: the same sequence on every platform and standard library, so a
// seed names one archive.
class Random {
  public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    // Each call moves the state on by a fixed odd constant and mixes the result, so the whole
    // sequence depends only on the seed. Adding, dropping or reordering any draw below changes
    // every later value, and so the archive a seed gives.
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    /// Uniform enough in [0, bound) for sample data.
    std::uint32_t below(std::uint64_t bound) { return static_cast<std::uint32_t>(next() % bound); }
    // Takes one draw and is true when it lands on 0, about once in n calls.
    bool one_in(std::uint64_t n) { return below(n) == 0; }

  private:
    std::uint64_t state_;
};

// Accepts only ASCII digits, with no sign, spaces or empty text. The 18-digit cap keeps the value
// below 10^18, so `value * 10 + digit` cannot overflow 64 bits.
std::optional<std::uint64_t> parse_count(std::string_view text) {
    if (text.empty() || text.size() > 18)
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// Options may come in any order, and a repeated option keeps its last value. Any word that does
// not start with '-', or a lone "-", is taken as the PATH.
std::optional<Options> parse_options(int argc, char** argv, std::string& error) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        std::uint64_t* target = nullptr;
        if (arg == "--files")
            target = &options.files;
        if (arg == "--records")
            target = &options.records;
        if (arg == "--mean-size")
            target = &options.mean_size;
        if (arg == "--seed")
            target = &options.seed;
        if (arg == "--scattered") {
            options.scattered = true;
            continue;
        }
        // The value is consumed by advancing i, so it is not read again as the PATH. A value such
        // as "-5" is rejected by parse_count.
        if (target != nullptr) {
            if (i + 1 >= argc) {
                error = std::string(arg) + " needs a value";
                return std::nullopt;
            }
            const auto value = parse_count(argv[++i]);
            if (!value) {
                error = std::string(arg) + " needs a whole number, not '" + argv[i] + "'";
                return std::nullopt;
            }
            *target = *value;
        } else if (arg.starts_with("-") && arg != "-") {
            error = "unknown option '" + std::string(arg) + "'";
            return std::nullopt;
        } else if (options.path.empty()) {
            options.path = arg;
        } else {
            error = "only one PATH may be given";
            return std::nullopt;
        }
    }
    // These checks run after every argument has been read. Each failing check overwrites `error`,
    // so only the last failure in this order is reported: with no PATH and --records 0, the
    // message is the one about --records.
    if (options.path.empty())
        error = "PATH is missing";
    if (options.records == 0)
        error = "--records must be at least 1";
    // This cap keeps record ids in the 0x27 group: the last record gets 0x27000001 + 65534 * 0x10
    // = 0x270FFFE1.
    if (options.records > 0xFFFF)
        error = "--records must be at most 65535";
    if (options.files < options.records)
        error = "--files must be at least --records";
    // This cap keeps the low part of other-file ids, other_index / 29, far below 2^24 (at most
    // about 137931), so it never reaches the kind byte.
    if (options.files > 4'000'000)
        error = "--files must be at most 4000000";
    if (options.mean_size > 1'000'000)
        error = "--mean-size must be at most 1000000";
    if (!error.empty())
        return std::nullopt;
    return options;
}

// Names as stored: mostly ASCII, some with windows-1252 bytes above 0x7F, and
// now and then one with a UTF-8 byte-order mark.
std::string make_name(Random& random, std::uint32_t key) {
    static constexpr std::string_view kWords[] = {
        "Hand",   "Sword",  "Shield", "Bow",  "Staff", "Wand",    "Drudge", "Tusker",
        "Olthoi", "Portal", "Lever",  "Gate", "Chest", "Lantern", "Banner", "Ration"};
    // The key is appended in decimal, so "Sword" with key 42 gives "Sword42".
    std::string name(kWords[random.below(std::size(kWords))]);
    name += std::to_string(key);
    // Cases 0 to 2 are each taken about one time in eight, so about five names in eight stay plain
    // ASCII.
    switch (random.below(8)) {
        case 0:
            name += "\xE9t\xE9";
            break;  // é in windows-1252
        case 1:
            name = "\x80" + name;
            break;  // the euro sign
        case 2:
            name = "\xEF\xBB\xBF" + name;
            break;  // UTF-8 with its mark
        default:
            break;
    }
    return name;
}

// Record `index` of `count`: small, medium and large tables in turn (large
// ones span many blocks), with duplicate keys now and then.
DualDidMapperSpec make_record(Random& random, std::uint32_t id, std::uint64_t index) {
    DualDidMapperSpec spec;
    spec.id = id;
    std::size_t id_entries = 0;
    std::size_t name_entries = 0;
    // Sizes cycle small, medium, large by index. For example, index 2 gives 2500 to 3999 id
    // entries and 600 to 899 name entries.
    switch (index % 3) {
        case 0:
            id_entries = 4 + random.below(8);
            name_entries = 2 + random.below(6);
            break;
        case 1:
            id_entries = 150 + random.below(100);
            name_entries = 60 + random.below(40);
            break;
        default:
            id_entries = 2500 + random.below(1500);
            name_entries = 600 + random.below(300);
    }
    // Each of the four tables draws its numbering type, 0, 1 or 2, independently.
    spec.client_ids.numbering_type = static_cast<std::uint8_t>(random.below(3));
    spec.client_names.numbering_type = static_cast<std::uint8_t>(random.below(3));
    spec.server_ids.numbering_type = static_cast<std::uint8_t>(random.below(3));
    spec.server_names.numbering_type = static_cast<std::uint8_t>(random.below(3));
    for (std::size_t i = 0; i < id_entries; ++i) {
        // Entry i gets a key in [3i, 3i+2], so keys rise strictly with i. Even entries go to the
        // client table and odd ones to the server table, so each list is in increasing key order.
        // Values keep top byte 0x06 with 16 random low bits.
        const auto key = static_cast<std::uint32_t>(i * 3 + random.below(3));
        const std::uint32_t value = 0x06000000U | random.below(0x10000);
        (i % 2 == 0 ? spec.client_ids : spec.server_ids).entries.emplace_back(key, value);
    }
    for (std::size_t i = 0; i < name_entries; ++i) {
        // Name entry i gets a key in [2i, 2i+1] and goes to the client or server list by parity,
        // the same way as the ids.
        const auto key = static_cast<std::uint32_t>(i * 2 + random.below(2));
        (i % 2 == 0 ? spec.client_names : spec.server_names)
            .entries.emplace_back(key, make_name(random, key));
    }
    // Stored counts and lengths in wider forms than needed, as some writers do.
    if (index % 4 == 3) {
        // Applies to records 3, 7, 11 and so on.
        spec.count_form = IntForm::Four;
        spec.length_form = IntForm::Two;
    }
    return spec;
}

// Payload of a file of another kind: text-like or table-like bytes, which
// compress, or noise, which does not.
std::vector<std::uint8_t> make_payload(Random& random, std::uint32_t id, std::uint64_t mean) {
    // The size is drawn from [0, 2*mean], which averages about `mean`. A mean of 0 skips the draw.
    const std::uint64_t size = mean == 0 ? 0 : random.below(mean * 2 + 1);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(size + 4);
    // The id is written little-endian as the first four bytes, so a payload always has at least
    // these four bytes, even when `size` is below 4.
    bytes.push_back(static_cast<std::uint8_t>(id));
    bytes.push_back(static_cast<std::uint8_t>(id >> 8));
    bytes.push_back(static_cast<std::uint8_t>(id >> 16));
    bytes.push_back(static_cast<std::uint8_t>(id >> 24));
    switch (random.below(3)) {
        case 0:
            while (bytes.size() < size) {
                static constexpr std::string_view kText = "the quick brown fox jumps over ";
                // Copies the phrase from a random starting offset, so runs repeat often and
                // compress well.
                const std::size_t start = random.below(kText.size());
                for (std::size_t i = start; i < kText.size() && bytes.size() < size; ++i) {
                    bytes.push_back(static_cast<std::uint8_t>(kText[i]));
                }
            }
            break;
        case 1:
            // Appends four-byte rows until `size` is reached, so the last row can run up to three
            // bytes past it.
            for (std::uint32_t row = 0; bytes.size() < size; ++row) {
                bytes.push_back(static_cast<std::uint8_t>(row));
                bytes.push_back(static_cast<std::uint8_t>(row >> 8));
                bytes.push_back(0);
                bytes.push_back(static_cast<std::uint8_t>(random.below(4)));
            }
            // Cuts the overshoot. For size 10 the length goes 4, 8, 12 and is then trimmed to 10.
            // When size is below 4 the loop never ran, so the four id bytes are kept.
            bytes.resize(size < 4 ? bytes.size() : size);
            break;
        default:
            // Each byte is the low byte of a fresh draw, which gives data that does not compress.
            while (bytes.size() < size)
                bytes.push_back(static_cast<std::uint8_t>(random.next()));
    }
    return bytes;
}

// Top bytes of the other record kinds of a portal archive.
constexpr std::uint8_t kOtherKinds[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x08, 0x0A, 0x0D, 0x0E,
                                        0x0F, 0x10, 0x11, 0x12, 0x13, 0x20, 0x21, 0x22, 0x23, 0x25,
                                        0x26, 0x30, 0x31, 0x32, 0x33, 0x34, 0x40, 0x41, 0x78};

}  // namespace

// Exits 0 on success or help, 2 on a usage error and 1 when building or writing throws.
int main(int argc, char** argv) {
    std::string error;
    // Help is looked for before parsing, so it wins even when other arguments are invalid.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage.data(), stdout);
            return 0;
        }
    }
    const auto options = parse_options(argc, argv, error);
    if (!options) {
        std::fprintf(stderr, "make_sample_archive: %s\n\n%s", error.c_str(), kUsage.data());
        return 2;
    }

    try {
        Random random(options->seed);
        ArchiveBuilder builder(1024);
        std::size_t id_entries = 0;
        std::size_t name_entries = 0;

        // Records are spread among the other files, so the directory walk and
        // the selection by kind both have work to do.
        const std::uint64_t others = options->files - options->records;
        // With the defaults, 58 others and 6 records give a stride of 58/6 + 1 = 10, so records
        // land at n = 0, 10, 20, 30, 40 and 50.
        const std::uint64_t stride = others / options->records + 1;
        std::uint64_t record_index = 0;
        std::uint64_t other_index = 0;
        for (std::uint64_t n = 0; n < options->files; ++n) {
            const bool is_record =
                record_index < options->records && (n % stride == 0 || others - other_index == 0);
            if (is_record) {
                // Record ids start at 0x27000001 and step by 0x10. The 0x27 group is not in
                // kOtherKinds, so a record id never equals another file's id.
                const auto id = 0x27000001U + static_cast<std::uint32_t>(record_index * 0x10);
                const DualDidMapperSpec spec = make_record(random, id, record_index);
                id_entries += spec.id_entry_count();
                name_entries += spec.name_entry_count();
                FileOptions file;
                // Odd-indexed records are stored compressed, and index % 5 picks shuffled (2) or
                // reversed (4) block order. --scattered then forces shuffling for every record.
                file.compress = record_index % 2 == 1;
                if (record_index % 5 == 2)
                    file.chain.order = BlockOrder::Shuffled;
                if (record_index % 5 == 4)
                    file.chain.order = BlockOrder::Reversed;
                // A per-record seed makes shuffles differ between records yet repeat for the same
                // --seed.
                file.chain.seed = options->seed + record_index;
                if (options->scattered)
                    file.chain.order = BlockOrder::Shuffled;
                builder.add_file(id, quarnel_dat::testkit::encode_dual_did_mapper(spec), file);
                ++record_index;
            } else {
                // Kinds cycle through kOtherKinds, and the low 24 bits count full passes through
                // it. For example, other_index 30 gives kind 0x02 and id 0x02000001, so no two
                // other files share an id.
                const std::uint8_t kind = kOtherKinds[other_index % std::size(kOtherKinds)];
                const auto id = (static_cast<std::uint32_t>(kind) << 24) |
                                static_cast<std::uint32_t>(other_index / std::size(kOtherKinds));
                FileOptions file;
                // A few stored compressed; most retail files are stored as they are.
                file.compress = random.one_in(8);
                if (random.one_in(16))
                    file.chain.order = BlockOrder::Gapped;
                if (options->scattered) {
                    file.chain.order = BlockOrder::Shuffled;
                    file.chain.seed = options->seed + n;
                }
                builder.add_file(id, make_payload(random, id, options->mean_size), file);
                ++other_index;
            }
        }
        // The summary line is printed only after write returns.
        builder.write(options->path);
        // The record total printed is options->records, which is the number of records the loop
        // placed.
        std::printf(
            "Parsed %llu DualDidMapper records, %zu total id entries, %zu total name entries\n",
            static_cast<unsigned long long>(options->records), id_entries, name_entries);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "make_sample_archive: %s\n", failure.what());
        return 1;
    }
    return 0;
}
