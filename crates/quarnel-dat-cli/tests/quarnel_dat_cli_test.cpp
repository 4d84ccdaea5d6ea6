// quarnel-dat as a process, on archives the testkit writes: each
// subcommand's output, its JSON against what the testkit wrote, every exit
// status, and the refusals.

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <quarnel_dat/testkit/archive_builder.hpp>
#include <quarnel_dat/testkit/broken_archives.hpp>
#include <quarnel_dat/testkit/compressor.hpp>
#include <quarnel_dat/testkit/record_encoder.hpp>
#include <quarnel_dat/testkit/temp_dir.hpp>
#include <quarnel_dat/version.hpp>

#include "machine.hpp"
#include "process.hpp"
#include "support/system_errors.hpp"

namespace {

namespace system_errors = quarnel_test::system_errors;

namespace fs = std::filesystem;
using json = nlohmann::json;
using quarnel_dat::DatFileEntry;
using quarnel_dat::testkit::ArchiveBuilder;
using quarnel_dat::testkit::BlockOrder;
using quarnel_dat::testkit::DualDidMapperSpec;
using quarnel_dat::testkit::encode_dual_did_mapper;
using quarnel_dat::testkit::FileOptions;
using quarnel_dat::testkit::NodeSpec;
using quarnel_dat::testkit::TempDir;
using quarnel_test::Outcome;
using Bytes = std::vector<std::uint8_t>;

// Runs the executable named by QUARNEL_DAT_EXE with the given arguments. The tests read its exit
// status, standard output and standard error from the returned Outcome.
Outcome run(const std::vector<std::string>& args) {
    return quarnel_test::run_process(QUARNEL_DAT_EXE, args);
}

// Formats an id the way the tool prints ids and magics: "0x" and eight uppercase hex digits, zero
// padded. For example, 0x1234 becomes "0x00001234". The ten characters and the terminator fit in
// the 16-byte buffer.
std::string hex(std::uint32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", id);
    return text;
}

// Substring test. Most checks use it so that a line can sit anywhere in the output.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Reads the whole file as bytes. Extracted files are compared byte for byte against the contents
// the testkit stored.
Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Deterministic filler. Every fifth byte comes from the seed and the rest cycle through 'a' to
// 'k'. With seed 3, bytes 1 to 4 are "bcde", which the terminal test looks for in 0x0E000002. At i
// = 5 with seed 2, the byte is (62 + 5) >> 3 = 8. Two seeds differ only at multiples of five, so
// equal lengths with different seeds still give different files.
Bytes pattern(std::size_t length, std::uint32_t seed) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<std::uint8_t>(i % 5 == 0 ? (seed * 31 + i) >> 3 : 'a' + i % 11);
    return bytes;
}

// A mapper record whose own id is `id`, with keys 1 to `entries`. Key k maps to client id
// 0x06000000 + k and to the server name "Name<k>". Storing it under a file id other than `id` is
// what makes verify report "record names ...".
DualDidMapperSpec record(std::uint32_t id, std::uint32_t entries = 3) {
    DualDidMapperSpec spec;
    spec.id = id;
    for (std::uint32_t key = 1; key <= entries; ++key) {
        spec.client_ids.entries.emplace_back(key, 0x06000000 + key);
        spec.server_names.entries.emplace_back(key, "Name" + std::to_string(key));
    }
    return spec;
}

// One line that verify is expected to print: the file's id, the tool's type name for it, and the
// message after "0xID: ".
struct Problem {
    std::uint32_t id;
    std::string type;
    std::string text;
};

// The archives every test reads, written once.
struct Archives {
    // Holds both archives. It lives as long as the static Archives, so every test can read them.
    TempDir dir;

    // Well formed: records and other files, plain and compressed, in
    // scattered chains, one empty file.
    fs::path good;
    std::map<std::uint32_t, Bytes> contents;  // as get_file gives them
    // The directory entries the builder placed, by id. The stored size, offset, flags, timestamp
    // and version that ls, info and verify print are checked against these.
    std::map<std::uint32_t, DatFileEntry> entries;
    // The builder's header, with file_size taken from the written file, so that info's JSON is
    // checked against the archive's real length.
    quarnel_dat::DatHeader header;

    // One file with each problem verify knows, among good files.
    fs::path bad;
    // In the order verify must report them: ascending file id, and for one id in the order pushed.
    // 0x27000007 gives "record names" before the trailing bytes.
    std::vector<Problem> problems;
    std::uint64_t bad_bytes = 0;  // stored bytes of the files that read
    // The id of the file whose block chain is pointed past the archive's end.
    std::uint32_t unreadable = 0;

    // Builds each archive in its own scope with its own builder. The good archive fills contents
    // and entries; the bad one fills problems and bad_bytes.
    Archives() {
        {
            ArchiveBuilder builder;
            // Keeps the unstored content before the builder takes the bytes. contents therefore
            // holds what cat prints even for files the builder compresses.
            const auto add = [&](std::uint32_t id, Bytes bytes, FileOptions options = {}) {
                contents[id] = bytes;
                builder.add_file(id, std::move(bytes), options);
            };
            add(0x27000001, encode_dual_did_mapper(record(0x27000001)));
            // Compressed, and given a timestamp and a version, which ls --long and ls --json print
            // back.
            add(0x27000002, encode_dual_did_mapper(record(0x27000002, 400)),
                {.compress = true, .timestamp = 1700000000, .version = 7});
            // Block orders other than the default, so the reader must follow each chain's links
            // rather than read blocks in sequence.
            add(0x06000001, pattern(3000, 1),
                {.compress = true, .chain = {.order = BlockOrder::Shuffled}});
            add(0x0E000001, pattern(2500, 2), {.chain = {.order = BlockOrder::Gapped}});
            add(0x0E000002, pattern(100, 3), {.chain = {.order = BlockOrder::Reversed}});
            // An empty file, the archive's only Model. ls counts it among the six with zero stored
            // bytes.
            add(0x01000001, {});
            good = builder.write(dir / "good.dat");
            header = builder.header();
            // Replaced from the file on disk, so the header that info is checked against carries
            // the written length.
            header.file_size = static_cast<std::uint32_t>(fs::file_size(good));
            // Copied into an ordered map, so the tests walk the entries in ascending id, the order
            // the tool lists them in.
            for (const auto& [id, entry] : builder.entries())
                entries[id] = entry;
        }
        {
            ArchiveBuilder builder;
            const auto problem = [&](std::uint32_t id, const char* type, std::string text) {
                problems.push_back({id, type, std::move(text)});
            };
            // Compresses `content`, then overwrites the stream's first four bytes with `declared`,
            // little endian. The stream then claims a different expanded size than it yields.
            // Stored this way with bit_flags 1, the builder does not compress it again.
            const auto raw_compressed = [](Bytes content, std::uint32_t declared) {
                Bytes stored = quarnel_dat::testkit::compress_lrs(content);
                quarnel_dat::testkit::store_u32_le(stored.data(), declared);
                return stored;
            };
            // 600 bytes that claim 1000. verify expects "expanded to 600 of 1000 bytes".
            builder.add_file(0x06000002, raw_compressed(pattern(600, 4), 1000), {.bit_flags = 1});
            problem(0x06000002, "Texture", "expanded to 600 of 1000 bytes");
            // Two bytes cannot hold the four-byte size at the head of a compressed payload.
            builder.add_file(0x06000003, Bytes{1, 2}, {.bit_flags = 1});
            problem(0x06000003, "Texture",
                    "compressed payload of 2 bytes has no room for its expanded size");
            unreadable = 0x0E000005;
            // 3000 bytes, so the chain spans several blocks. Its first block is relinked below,
            // once its offset is known.
            builder.add_file(unreadable, pattern(3000, 5));
            problem(unreadable, "Table", "IO error: failed to fill whole buffer");
            // A sound record among the bad files. It reads and decodes without a problem, so it
            // adds nothing to problems.
            builder.add_file(0x27000001, encode_dual_did_mapper(record(0x27000001)));
            // Stored under 0x27000003 but built for 0x27000009, so the decoded record names
            // another id.
            builder.add_file(0x27000003, encode_dual_did_mapper(record(0x27000009)));
            problem(0x27000003, "DualDataIDMapper", "record names 0x27000009");
            // Ten bytes of an encoded record. Decoding runs out of input.
            Bytes cut = encode_dual_did_mapper(record(0x27000004));
            cut.resize(10);
            builder.add_file(0x27000004, cut);
            problem(0x27000004, "DualDataIDMapper", "decode error: failed to fill whole buffer");
            // Three extra bytes after a whole record. The message counts them against the whole
            // stored size.
            DualDidMapperSpec trailing = record(0x27000005);
            trailing.trailing = {9, 9, 9};
            const Bytes with_trailing = encode_dual_did_mapper(trailing);
            builder.add_file(0x27000005, with_trailing);
            problem(0x27000005, "DualDataIDMapper",
                    "3 of " + std::to_string(with_trailing.size()) +
                        " bytes left unread after the record");
            // A whole 50-entry record, compressed, with a declared size 50 bytes more than it
            // expands to.
            const Bytes whole = encode_dual_did_mapper(record(0x27000006, 50));
            const auto declared = static_cast<std::uint32_t>(whole.size() + 50);
            builder.add_file(0x27000006, raw_compressed(whole, declared), {.bit_flags = 1});
            problem(0x27000006, "DualDataIDMapper",
                    "expanded to " + std::to_string(whole.size()) + " of " +
                        std::to_string(declared) + " bytes");
            // One file with two problems, both reported in the order they are pushed here.
            DualDidMapperSpec both = record(0x27000008);
            both.trailing = {1, 2};
            const Bytes two_problems = encode_dual_did_mapper(both);
            builder.add_file(0x27000007, two_problems);
            problem(0x27000007, "DualDataIDMapper", "record names 0x27000008");
            problem(0x27000007, "DualDataIDMapper",
                    "2 of " + std::to_string(two_problems.size()) +
                        " bytes left unread after the record");

            // build() gives the archive's length before writing. The unreadable file's first block
            // is then linked to an offset 4096 bytes past that end, so following its chain reads
            // past the archive.
            const auto size = static_cast<std::uint32_t>(builder.build().size());
            const DatFileEntry entry = builder.entries().at(unreadable);
            builder.link(builder.blocks_of(entry.offset).front(), size + 4096);
            bad = builder.write(dir / "bad.dat");
            // Stored sizes of every placed file but the unreadable one. verify counts the stored
            // bytes of the files it read, including those that expand to the wrong size.
            for (const auto& [id, placed] : builder.entries())
                bad_bytes += id == unreadable ? 0 : placed.size;
        }
    }
};

// Built on first use and shared by every test. Function-local statics are initialised once, even
// under concurrent calls.
const Archives& archives() {
    static const Archives built;
    return built;
}

// The type names the tool prints, chosen by the id's top byte. For example, 0x0E000002 >> 24 is
// 0x0E, which gives "Table". Only the four types in these archives are covered; any other id gives
// "?".
std::string type_of(std::uint32_t id) {
    switch (id >> 24) {
        case 0x01:
            return "Model";
        case 0x06:
            return "Texture";
        case 0x0E:
            return "Table";
        case 0x27:
            return "DualDataIDMapper";
        default:
            return "?";
    }
}

// ---- info ---------------------------------------------------------------------------------

TEST(QuarnelDatInfo, TextShowsHeaderLengthAndTypes) {
    const Archives& a = archives();
    // Runs info on the good archive. It must succeed with an empty standard error before its lines
    // are checked.
    const Outcome outcome = run({"info", a.good.string()});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    const std::string length = std::to_string(fs::file_size(a.good));
    // Each line is checked as a substring, so neither the lines' order nor the other lines matter.
    // The Texture row right-aligns the stored size in 14 columns after "1 ": a 4-digit size gets
    // 10 spaces. It lists the archive's one Texture, which is compressed.
    for (const std::string& line : {
             "archive         " + a.good.string() + "\n",
             std::string("kind            Portal\n"),
             std::string("magic           0x00005442\n"),
             std::string("block_size      1024\n"),
             "file_size       " + length + " (archive length " + length + ")\n",
             "root_offset     " + std::to_string(a.header.root_offset) + "\n",
             std::string("version_string  \"quarnel testkit\\x00\"\n"),
             std::string("entries         6\n"),
             std::string("type                      files          bytes  compressed\n"),
             "Texture                       1 " +
                 std::string(14 - std::to_string(a.entries.at(0x06000001).size).size(), ' ') +
                 std::to_string(a.entries.at(0x06000001).size) + "           1\n",
         }) {
        EXPECT_TRUE(contains(outcome.out, line)) << line << "\nin:\n" << outcome.out;
    }
}

// Every header field, the length, the entry count and the per-type rows must equal what the
// builder wrote.
TEST(QuarnelDatInfo, JsonMatchesWhatTheTestkitWrote) {
    const Archives& a = archives();
    const Outcome outcome = run({"info", a.good.string(), "--json"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    // Parsed whole, so stray text on standard output would fail json::parse.
    const json doc = json::parse(outcome.out);
    const quarnel_dat::DatHeader& h = a.header;
    const std::vector<std::pair<const char*, std::uint32_t>> fields = {
        {"magic", h.magic},
        {"block_size", h.block_size},
        {"file_size", h.file_size},
        {"dataset", h.dataset},
        {"subset", h.subset},
        {"free_head", h.free_head},
        {"free_tail", h.free_tail},
        {"free_count", h.free_count},
        {"root_offset", h.root_offset},
        {"new_lru", h.new_lru},
        {"old_lru", h.old_lru},
        {"use_lru", h.use_lru},
        {"master_map_id", h.master_map_id},
        {"engine_version", h.engine_version},
        {"game_version", h.game_version},
        {"version_minor", h.version_minor},
    };
    for (const auto& [name, value] : fields)
        EXPECT_EQ(doc.at(name), value) << name;
    // The version string is compared as an array of bytes rather than as text.
    EXPECT_EQ(doc.at("version_string").get<Bytes>(), h.version_string);
    EXPECT_EQ(doc.at("kind"), "Portal");
    EXPECT_EQ(doc.at("length"), fs::file_size(a.good));
    EXPECT_EQ(doc.at("entries"), a.entries.size());

    // Per type, in the order of the types' values.
    json expected = json::array();
    // Keyed by the id's top byte, so the rows come out in ascending type value: Model, Texture,
    // Table, DualDataIDMapper. value() supplies 0 the first time a type is met, so each row starts
    // at zero. Table, for instance, ends with count 2, both stored sizes summed, and compressed 0.
    std::map<std::uint32_t, json> by_type;
    for (const auto& [id, entry] : a.entries) {
        json& row = by_type[id >> 24];
        row["type"] = type_of(id);
        row["count"] = row.value("count", 0) + 1;
        row["bytes"] = row.value("bytes", 0U) + entry.size;
        row["compressed"] = row.value("compressed", 0) + (entry.is_compressed() ? 1 : 0);
    }
    for (const auto& [type, row] : by_type)
        expected.push_back(row);
    EXPECT_EQ(doc.at("types"), expected);
}

// A header with a foreign magic and a wrong file_size is still shown with status 0. One warning
// line is printed for each, magic first, and the JSON form gives the same warnings.
TEST(QuarnelDatInfo, ForeignMagicAndWrongFileSizeAreShownWithWarnings) {
    TempDir dir;
    ArchiveBuilder builder;
    builder.add_file(0x06000001, pattern(10, 1));
    // Set through header() before write(), so the written header carries the odd values.
    builder.header().magic = 0x1234;
    builder.header().file_size = 999;
    const fs::path path = builder.write(dir / "odd.dat");
    const std::string length = std::to_string(fs::file_size(path));

    const Outcome outcome = run({"info", path.string()});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(contains(outcome.out, "kind            Unknown\n")) << outcome.out;
    // The shown file_size is the header's 999, with the real length after it.
    EXPECT_TRUE(contains(outcome.out, "file_size       999 (archive length " + length + ")\n"));
    EXPECT_EQ(outcome.err, "quarnel-dat: " + path.string() +
                               ": warning: magic 0x00001234 is not the archive magic "
                               "0x00005442\nquarnel-dat: " +
                               path.string() +
                               ": warning: file_size 999 differs from the "
                               "archive's length " +
                               length + "\n");
    // The JSON form prints the raw magic value and repeats the same two warnings.
    const Outcome as_json = run({"info", path.string(), "--json"});
    EXPECT_EQ(as_json.status, 0);
    EXPECT_EQ(json::parse(as_json.out).at("magic"), 0x1234);
    EXPECT_EQ(as_json.err, outcome.err);
}

// ---- ls -----------------------------------------------------------------------------------

TEST(QuarnelDatLs, ListsEveryEntryInIdOrderWithTotals) {
    // Expected listing, built in ascending id: "ID  Type" lines, then a totals line of stored
    // bytes and compressed files.
    const Archives& a = archives();
    std::string expected;
    std::uint64_t bytes = 0;
    int compressed = 0;
    for (const auto& [id, entry] : a.entries) {
        expected += hex(id) + "  " + type_of(id) + "\n";
        bytes += entry.size;
        compressed += entry.is_compressed() ? 1 : 0;
    }
    expected += "6 files, " + std::to_string(bytes) + " bytes stored, " +
                std::to_string(compressed) + " compressed\n";
    const Outcome outcome = run({"ls", a.good.string()});
    EXPECT_EQ(outcome.status, 0);
    // Compared whole, so the tool must print exactly these lines in this order.
    EXPECT_EQ(outcome.out, expected);
    EXPECT_EQ(outcome.err, "");
}

// A directory of many nodes, listed in id order.
TEST(QuarnelDatLs, LargeDirectoryInIdOrder) {
    // 6000 distinct ids in one archive, a directory large enough to need many nodes.
    TempDir dir;
    ArchiveBuilder builder;
    std::map<std::uint32_t, int> ids;
    std::uint32_t state = 12345;
    while (ids.size() < 6000) {
        // Linear congruential step modulo 2^32. The low bit picks Texture or Table, and bits 12 to
        // 31 give the low 20 bits of the id. emplace skips repeats, so exactly 6000 one-byte files
        // are added.
        state = state * 1664525U + 1013904223U;
        const std::uint32_t id =
            ((state & 1U) != 0 ? 0x06000000U : 0x0E000000U) | ((state >> 12) & 0xFFFFFU);
        if (ids.emplace(id, 0).second)
            builder.add_file(id, Bytes{1});
    }
    const fs::path path = builder.write(dir / "large.dat");
    std::string expected;
    for (const auto& [id, unused] : ids)
        expected += hex(id) + "  " + type_of(id) + "\n";
    expected += "6000 files, 6000 bytes stored, 0 compressed\n";
    const Outcome outcome = run({"ls", path.string()});
    EXPECT_EQ(outcome.status, 0);
    // Compared with == so that a failure prints one line rather than two 6000-line listings.
    EXPECT_TRUE(outcome.out == expected) << "listing differs";
}

// --long and --type: the type name matches in any letter case, and repeated -t options are joined.
TEST(QuarnelDatLs, LongAndTypeFilters) {
    const Archives& a = archives();
    const DatFileEntry& entry = a.entries.at(0x27000002);
    char line[200];
    // The expected --long row for 0x27000002, with the widths the tool pads to. It shows the
    // stored size, "yes" for compressed, the offset, the timestamp set at 116 as text, and version
    // 7.
    std::snprintf(line, sizeof line, "0x27000002  %-20s %12u  %-10s  %10u  %-19s  %10u\n",
                  "DualDataIDMapper", entry.size, "yes", entry.offset, "2023-11-14 22:13:20", 7U);
    const Outcome outcome = run({"ls", a.good.string(), "--long", "--type", "dualdataidmapper"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(outcome.out.starts_with("ID          TYPE  ")) << outcome.out;
    EXPECT_TRUE(contains(outcome.out, line)) << line << "in:\n" << outcome.out;
    // Both DualDataIDMapper files are kept by the lowercase type.
    EXPECT_TRUE(contains(outcome.out, "\n2 files, ")) << outcome.out;

    // Two -t options list both types' files together, still in id order.
    const Outcome two = run({"ls", a.good.string(), "-t", "Texture", "-t", "Model"});
    EXPECT_EQ(two.status, 0);
    EXPECT_TRUE(two.out.starts_with("0x01000001  Model\n0x06000001  Texture\n2 files, "))
        << two.out;
}

// One JSON object per entry, in id order, with every field the testkit placed.
TEST(QuarnelDatLs, JsonMatchesWhatTheTestkitWrote) {
    const Archives& a = archives();
    const Outcome outcome = run({"ls", a.good.string(), "--json"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    json expected = json::array();
    for (const auto& [id, entry] : a.entries) {
        expected.push_back({{"id", id},
                            {"type", type_of(id)},
                            {"size", entry.size},
                            {"compressed", entry.is_compressed()},
                            {"offset", entry.offset},
                            {"timestamp", entry.timestamp},
                            {"version", entry.version}});
    }
    EXPECT_EQ(json::parse(outcome.out), expected);
    // A type that no file has gives an empty array, not an error.
    const Outcome none = run({"ls", a.good.string(), "--json", "--type", "Font"});
    EXPECT_EQ(json::parse(none.out), json::array());
}

// ---- cat ----------------------------------------------------------------------------------

TEST(QuarnelDatCat, WritesExpandedOrStoredBytes) {
    const Archives& a = archives();
    // Each file is asked for by hex and by decimal id, and the output must be the expanded
    // content.
    for (const auto& [id, content] : a.contents) {
        for (const std::string& given : {hex(id), std::to_string(id)}) {
            const Outcome outcome = run({"cat", a.good.string(), given});
            EXPECT_EQ(outcome.status, 0) << given << outcome.err;
            EXPECT_EQ(Bytes(outcome.out.begin(), outcome.out.end()), content) << given;
        }
        const bool compressed = a.entries.at(id).is_compressed();
        // --raw must give the bytes as stored. For compressed files that is expected to be what
        // compress_lrs makes of the content, as the builder stored it.
        const Bytes stored = compressed ? quarnel_dat::testkit::compress_lrs(content) : content;
        const Outcome raw = run({"cat", a.good.string(), hex(id), "--raw"});
        EXPECT_EQ(raw.status, 0);
        EXPECT_EQ(Bytes(raw.out.begin(), raw.out.end()), stored) << hex(id);
    }
}

// ---- extract ------------------------------------------------------------------------------

// The files in `dir`, by name, with their bytes.
std::map<std::string, Bytes> files_in(const fs::path& dir) {
    std::map<std::string, Bytes> out;
    for (const auto& item : fs::directory_iterator(dir))
        out[item.path().filename().string()] = read_file(item.path());
    return out;
}

TEST(QuarnelDatExtract, ChosenFilesNamedFromIdAndType) {
    const Archives& a = archives();
    struct Case {
        std::vector<std::string> choice;
        std::vector<std::uint32_t> ids;
    };
    // No choice extracts all six files. "234881025" is the decimal form of 0x0E000001 (14 ×
    // 16777216 + 1). --type Table together with an id extracts the union: both Tables and the
    // chosen record.
    const Case cases[] = {
        {{}, {0x01000001, 0x06000001, 0x0E000001, 0x0E000002, 0x27000001, 0x27000002}},
        {{"0x27000002", "234881025"}, {0x0E000001, 0x27000002}},
        {{"--type", "Table", "0x27000001"}, {0x0E000001, 0x0E000002, 0x27000001}},
    };
    for (const Case& c : cases) {
        TempDir out;
        // "x" does not exist yet, so extract must create the output directory.
        std::vector<std::string> args = {"extract", a.good.string(), "-o", (out / "x").string()};
        args.insert(args.end(), c.choice.begin(), c.choice.end());
        const Outcome outcome = run(args);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(outcome.out, std::to_string(c.ids.size()) + " of " +
                                   std::to_string(c.ids.size()) + " files written to " +
                                   (out / "x").string() + "\n");
        std::map<std::string, Bytes> expected;
        for (const std::uint32_t id : c.ids)
            expected[hex(id) + "." + type_of(id)] = a.contents.at(id);
        EXPECT_EQ(files_in(out / "x"), expected);
    }
}

// Names outside ASCII, as people give their files: the archive and the
// output directory are found and made under their own names, and an error
// line shows the name as it was given.
TEST(QuarnelDatPaths, NamesOutsideAscii) {
    const Archives& a = archives();
    // Passes a path's UTF-8 bytes as a plain string, the form the tool's arguments take.
    const auto text = [](const fs::path& path) {
        const std::u8string name = path.u8string();
        return std::string(name.begin(), name.end());
    };
    TempDir dir;
    // A copy of the good archive under a non-ASCII name must list exactly as the original does.
    const fs::path archive = dir.path() / fs::path(u8"archiv\u00E9-\u6863\u6848.dat");
    fs::copy_file(a.good, archive);
    const Outcome listed = run({"ls", text(archive)});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, run({"ls", a.good.string()}).out);

    // The output directory, also with a non-ASCII name, is created by extract and receives all six
    // files.
    const fs::path out = dir.path() / fs::path(u8"ausgabe-\u8F93\u51FA");
    const Outcome extracted = run({"extract", text(archive), "-o", text(out), "--quiet"});
    EXPECT_EQ(extracted.status, 0) << extracted.err;
    EXPECT_EQ(files_in(out).size(), a.contents.size());

    // A missing archive gives status 2, and the error line repeats the name as given.
    const std::string missing = text(dir.path() / fs::path(u8"fehlt-\u7F3A.dat"));
    const Outcome absent = run({"ls", missing});
    EXPECT_EQ(absent.status, 2);
    EXPECT_TRUE(contains(absent.err,
                         "quarnel-dat: " + missing + ": Failed to open file at " + missing + ": "))
        << absent.err;
}

// An existing output file is kept without --force and replaced with it.
TEST(QuarnelDatExtract, KeepsExistingFilesUnlessForced) {
    const Archives& a = archives();
    TempDir out;
    const fs::path existing = out / "0x0E000002.Table";
    // Content that differs from the archive's, so keeping and replacing can be told apart.
    out.write("0x0E000002.Table", "mine");
    const std::vector<std::string> args = {"extract", a.good.string(),    "--type", "Table",
                                           "-o",      out.path().string()};
    const Outcome kept = run(args);
    // Status 1 with one line for the kept file. The other Table is still written, giving "1 of 2".
    EXPECT_EQ(kept.status, 1);
    EXPECT_EQ(kept.err, "quarnel-dat: " + a.good.string() + ": 0x0E000002: " + existing.string() +
                            " exists; kept it (--force replaces it)\n");
    EXPECT_EQ(kept.out, "1 of 2 files written to " + out.path().string() + "\n");
    EXPECT_EQ(read_file(existing), Bytes({'m', 'i', 'n', 'e'}));

    std::vector<std::string> forced = args;
    forced.push_back("--force");
    const Outcome replaced = run(forced);
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    // With --force, the file now holds the archive's bytes and no further file appears.
    EXPECT_EQ(read_file(existing), a.contents.at(0x0E000002));
    EXPECT_EQ(files_in(out.path()).size(), 2U);
}

// Files that cannot be read, and compressed files that do not expand to
// their declared size, are reported in id order and leave nothing behind.
TEST(QuarnelDatExtract, UnreadableFileIsReportedAndTheRestGoOn) {
    const Archives& a = archives();
    // Only read failures stop a file from being written. Problems found by decoding do not: of the
    // 9 files, 0x27000003, 04, 05 and 07 are still written along with 0x27000001. Decompression
    // failures print the id as eight hex digits without "0x".
    const std::string prefix = "quarnel-dat: " + a.bad.string() + ": ";
    const std::string expected_err =
        prefix + "0x06000002: Failed to recover compressed file 06000002\n" +  //
        prefix + "0x06000003: Failed to recover compressed file 06000003\n" +  //
        prefix + hex(a.unreadable) + ": IO error: failed to fill whole buffer\n" + prefix +
        "0x27000006: Failed to recover compressed file 27000006\n";
    // The lines must come in id order whatever the number of worker threads.
    for (const char* jobs : {"1", "2", "5"}) {
        TempDir out;
        const Outcome outcome =
            run({"extract", a.bad.string(), "-o", out.path().string(), "--jobs", jobs});
        EXPECT_EQ(outcome.status, 1) << jobs;
        EXPECT_EQ(outcome.out, "5 of 9 files written to " + out.path().string() + "\n") << jobs;
        EXPECT_EQ(outcome.err, expected_err) << jobs;
        const auto written = files_in(out.path());
        EXPECT_EQ(written.size(), 5U) << jobs;  // and no temporary file
        // None of the four failed files may be left, whole or in part.
        for (const std::uint32_t id : {0x06000002U, 0x06000003U, a.unreadable, 0x27000006U})
            EXPECT_EQ(written.count(hex(id) + "." + type_of(id)), 0U) << hex(id);
    }
}

// Stopped at any moment, a run leaves whole files and no temporary ones.
TEST(QuarnelDatExtract, InterruptedRunLeavesNoPartialFile) {
#ifdef _WIN32
    GTEST_SKIP() << "sends POSIX signals with timeout(1); Windows interrupts a console program "
                    "with a console event, which needs a console shared with the test";
#endif
    // timeout(1) sends the given signal after the given delay, in seconds.
    if (!fs::exists("/usr/bin/timeout"))
        GTEST_SKIP() << "needs timeout(1)";
    TempDir dir;
    ArchiveBuilder builder;
    std::map<std::string, Bytes> contents;
    // 160 files of 256 KiB, about 40 MiB, so each delay falls while files are being written.
    for (std::uint32_t i = 1; i <= 160; ++i) {
        Bytes bytes = pattern(256 * 1024, i);
        contents[hex(0x06000000 + i) + ".Texture"] = bytes;
        builder.add_file(0x06000000 + i, std::move(bytes));
    }
    const fs::path archive = builder.write(dir / "big.dat");
    const std::pair<const char*, const char*> stops[] = {
        {"0.02", "INT"}, {"0.05", "TERM"}, {"0.1", "HUP"}, {"0.2", "INT"}};
    // The exit status is not checked. Only what is left in the output directory matters.
    for (const auto& [delay, signal] : stops) {
        TempDir out;
        quarnel_test::run_process(
            "/usr/bin/timeout", {"-s", signal, delay, QUARNEL_DAT_EXE, "extract", archive.string(),
                                 "-o", out.path().string()});
        for (const auto& [name, bytes] : files_in(out.path())) {
            // Every file left must be one the archive holds and must be whole. Any other name,
            // such as a temporary file, fails the assertion.
            ASSERT_EQ(contents.count(name), 1U) << "left behind: " << name;
            EXPECT_EQ(bytes, contents.at(name)) << name << " after SIG" << signal;
        }
    }
}

// ---- verify -------------------------------------------------------------------------------

TEST(QuarnelDatVerify, CleanArchive) {
    const Archives& a = archives();
    std::uint64_t bytes = 0;
    // The clean total is the sum of the stored sizes of all six entries.
    for (const auto& [id, entry] : a.entries)
        bytes += entry.size;
    const Outcome outcome = run({"verify", a.good.string()});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, a.good.string() + ": 6 files read, " + std::to_string(bytes) +
                               " bytes, 0 problems\n");
    EXPECT_EQ(outcome.err, "");
}

TEST(QuarnelDatVerify, ReportsEveryProblemOnAnyNumberOfThreads) {
    const Archives& a = archives();
    std::string lines;
    json problems = json::array();
    // Expected stderr lines and JSON objects, both built from the same Problem list in id order.
    for (const Problem& p : a.problems) {
        lines += "quarnel-dat: " + a.bad.string() + ": " + hex(p.id) + ": " + p.text + "\n";
        problems.push_back({{"id", p.id}, {"type", p.type}, {"problem", p.text}});
    }
    // Text form: problems go to standard error and the totals to standard output.
    const Outcome text = run({"verify", a.bad.string()});
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(text.err, lines);
    // The unreadable file is not counted as read; the others are, those
    // that do not expand right included (their stored bytes were read).
    EXPECT_EQ(text.out, a.bad.string() + ": 8 files read, " + std::to_string(a.bad_bytes) +
                            " bytes, " + std::to_string(a.problems.size()) + " problems\n");

    // In JSON form the problems sit in the document and standard error stays empty. The same
    // document is expected for 1, 2 and 7 threads.
    const json expected = {{"archive", a.bad.string()},
                           {"files", 8},
                           {"bytes", a.bad_bytes},
                           {"problems", problems},
                           {"ok", false}};
    for (const char* jobs : {"1", "2", "7"}) {
        const Outcome outcome = run({"verify", a.bad.string(), "--json", "--jobs", jobs});
        EXPECT_EQ(outcome.status, 1) << jobs;
        EXPECT_EQ(json::parse(outcome.out), expected) << jobs;
        EXPECT_EQ(outcome.err, "") << jobs;
    }
}

// A directory that lists ids twice: each is reported once, before the
// problems of the entry the directory keeps for it (the later one).
TEST(QuarnelDatVerify, ReportsIdsTheDirectoryListsTwice) {
    TempDir dir;
    ArchiveBuilder builder;
    builder.add_file(0x06000001, pattern(100, 1));
    builder.add_file(0x0E000001, pattern(50, 2));
    builder.add_file(0x27000003, encode_dual_did_mapper(record(0x27000003)));
    builder.add_file(0x27000004, encode_dual_did_mapper(record(0x27000009)));
    // Places the four files and builds the builder's own directory. A root node listing ids twice
    // then replaces it.
    builder.build_directory();
    const auto& placed = builder.entries();
    // 0x06000001 twice over the same bytes; 0x27000003 first over its own
    // record, then over one that names another id.
    DatFileEntry second = placed.at(0x27000004);
    // The placement of 0x27000004's bytes, relabelled 0x27000003. Its record names 0x27000009.
    second.id = 0x27000003;
    NodeSpec root;
    // Five entries over four ids: 0x06000001 twice, and 0x27000003 first over its own record and
    // then over `second`.
    root.entries = {placed.at(0x06000001), placed.at(0x27000003), placed.at(0x0E000001),
                    placed.at(0x06000001), second};
    builder.set_root(builder.add_node(root));
    const std::string archive = builder.write(dir / "twice.dat").string();
    // Three distinct ids are read. 0x27000003 counts with the size of `second`, the entry kept for
    // it.
    const std::uint64_t bytes =
        placed.at(0x06000001).size + placed.at(0x0E000001).size + second.size;

    // The duplicate notice comes first for each id, then the kept entry's own problem. The
    // expected lines stay in id order even though the node lists 0x0E000001 after 0x27000003.
    const std::vector<Problem> problems = {
        {0x06000001, "Texture", "Duplicate File ID 06000001 detected"},
        {0x27000003, "DualDataIDMapper", "Duplicate File ID 27000003 detected"},
        {0x27000003, "DualDataIDMapper", "record names 0x27000009"},
    };
    std::string lines;
    json as_json = json::array();
    for (const Problem& p : problems) {
        lines += "quarnel-dat: " + archive + ": " + hex(p.id) + ": " + p.text + "\n";
        as_json.push_back({{"id", p.id}, {"type", p.type}, {"problem", p.text}});
    }
    const Outcome text = run({"verify", archive});
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(text.err, lines);
    EXPECT_EQ(text.out,
              archive + ": 3 files read, " + std::to_string(bytes) + " bytes, 3 problems\n");
    const Outcome doc = run({"verify", archive, "--json", "--jobs", "2"});
    EXPECT_EQ(doc.status, 1);
    EXPECT_EQ(json::parse(doc.out), json({{"archive", archive},
                                          {"files", 3},
                                          {"bytes", bytes},
                                          {"problems", as_json},
                                          {"ok", false}}));
}

// ---- what every subcommand does with an archive that does not open ------------------------

TEST(QuarnelDatOpenFailures, EverySubcommandNamesTheArchiveAndTheLibraryMessage) {
    TempDir dir;
    // The missing file and each broken archive that fails at open. Each is paired with the part of
    // the message the tool must show.
    std::vector<std::pair<fs::path, std::string>> archives_and_parts;
    archives_and_parts.emplace_back(
        dir / "missing.dat", "Failed to open file at " + (dir / "missing.dat").string() + ": " +
                                 system_errors::text(system_errors::kNotFound));
    int n = 0;
    for (const auto& broken : quarnel_dat::testkit::broken_archives()) {
        // Broken archives with a file_id open but fail only on that file, so they are left to the
        // next test.
        if (!broken.file_id) {
            archives_and_parts.emplace_back(
                dir.write("broken" + std::to_string(n++) + ".dat", broken.bytes),
                broken.message_part);
        }
    }
    for (const auto& [path, part] : archives_and_parts) {
        const std::string archive = path.string();
        // Every subcommand must fail the same way before doing any work.
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"info", archive},
                 {"ls", archive},
                 {"cat", archive, "1"},
                 {"extract", archive, "-o", (dir / "out").string()},
                 {"verify", archive, "--json"}}) {
            const Outcome outcome = run(args);
            EXPECT_EQ(outcome.status, 2) << args[0] << " " << archive;
            EXPECT_EQ(outcome.out, "") << args[0] << " " << archive;
            EXPECT_TRUE(outcome.err.starts_with("quarnel-dat: " + archive + ": ")) << outcome.err;
            EXPECT_TRUE(contains(outcome.err, part)) << outcome.err << "\nlacks: " << part;
            // One line, whatever fields the reader was parsing.
            EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
            // Message forms only: no structural forms of the errors.
            for (const char* debug : {"BinRead(", "Io(", "Corruption(", "PathError {"})
                EXPECT_FALSE(contains(outcome.err, debug)) << outcome.err;
        }
        // extract must not create its output directory for an archive that does not open.
        EXPECT_FALSE(fs::exists(dir / "out")) << "created for " << archive;
    }
}

TEST(QuarnelDatOpenFailures, FilesThatCannotBeReadFailCatAndVerify) {
    TempDir dir;
    for (const auto& broken : quarnel_dat::testkit::broken_archives()) {
        if (!broken.file_id)
            continue;
        // One name is reused: each broken archive overwrites the previous one in the same file.
        const std::string archive = dir.write("b.dat", broken.bytes).string();
        // The library's read failure for that file, shown as an IO error after the file's id.
        const std::string line = "quarnel-dat: " + archive + ": " + hex(*broken.file_id) +
                                 ": IO error: " + broken.message_part + "\n";
        const Outcome cat = run({"cat", archive, hex(*broken.file_id)});
        EXPECT_EQ(cat.status, 1) << broken.name;
        EXPECT_EQ(cat.out, "") << broken.name;
        EXPECT_EQ(cat.err, line) << broken.name;
        const Outcome verify = run({"verify", archive});
        EXPECT_EQ(verify.status, 1) << broken.name;
        // verify may print other lines, but this one must be among them.
        EXPECT_TRUE(contains(verify.err, line)) << broken.name << verify.err;
    }
}

// ---- damaged files: the checked read -------------------------------------------------------

// A sound file, a compressed one whose stream ends early, and one whose
// chain of blocks returns from its third block to its first.
struct DamagedFiles {
    TempDir dir;
    fs::path path;
    std::string archive;
    static constexpr std::uint32_t kSound = 0x06000001;
    static constexpr std::uint32_t kShort = 0x06000002;
    static constexpr std::uint32_t kLoop = 0x0E000001;
    Bytes sound;
    Bytes short_content;  // what the stream would have expanded to, whole
    Bytes short_stored;   // the stream as stored, cut short
    std::string loop_message;

    DamagedFiles() {
        ArchiveBuilder builder;
        // The sound file: 1500 bytes, stored plainly.
        sound = pattern(1500, 1);
        builder.add_file(kSound, sound);
        short_content = pattern(2000, 2);
        short_stored = quarnel_dat::testkit::compress_lrs(short_content);
        // Keeps the first quarter of the compressed stream, so expansion stops early.
        short_stored.resize(short_stored.size() / 4);
        // bit_flags 1 stores the cut stream as given and marks it compressed.
        builder.add_file(kShort, short_stored, {.bit_flags = 1});
        builder.add_file(kLoop, pattern(3000, 3));  // three blocks
        // Places the files and builds the builder's own directory. The root is rebuilt below with
        // the changed entry.
        builder.build_directory();
        DatFileEntry loop = builder.entries().at(kLoop);
        const std::vector<std::uint32_t> blocks = builder.blocks_of(loop.offset);
        // The third block now links back to the first, so the chain never ends.
        builder.link(blocks.at(2), blocks.at(0));
        loop.size = 5000;  // more than the three blocks hold: the chain goes on
        NodeSpec root;
        // Rebuilt from the two placed entries and the changed one, sorted by id before the node is
        // made.
        root.entries = {builder.entries().at(kSound), builder.entries().at(kShort), loop};
        std::sort(root.entries.begin(), root.entries.end(),
                  [](const DatFileEntry& a, const DatFileEntry& b) { return a.id < b.id; });
        builder.set_root(builder.add_node(root));
        path = builder.write(dir / "damaged.dat");
        archive = path.string();
        // The library's own account of the loop, as every read gives it.
        auto db = quarnel_dat::DatDatabase::open(path);
        auto looped = db->get_file_checked(kLoop);
        if (!looped && looped.error().kind() == quarnel_dat::DatError::Kind::Corruption)
            loop_message = looped.error().message();
    }

    // One standard error line as the tool prints it for a file.
    std::string line(std::uint32_t id, const std::string& message) const {
        return "quarnel-dat: " + archive + ": " + hex(id) + ": " + message + "\n";
    }
};

TEST(QuarnelDatDamage, CatAndExtractFailOnADamagedFileAndLeaveNothing) {
    const DamagedFiles d;
    ASSERT_FALSE(d.loop_message.empty()) << "the library does not report the looping chain";
    // The file id printed as eight hex digits without "0x", as in the library's message.
    const std::string decompression =
        "Failed to recover compressed file " + hex(DamagedFiles::kShort).substr(2);
    struct Case {
        std::uint32_t id;
        std::string message;
    };
    for (const Case& c :
         {Case{DamagedFiles::kShort, decompression}, Case{DamagedFiles::kLoop, d.loop_message}}) {
        const Outcome cat = run({"cat", d.archive, hex(c.id)});
        EXPECT_EQ(cat.status, 1) << hex(c.id);
        EXPECT_EQ(cat.err, d.line(c.id, c.message));
        // cat may have written part of the file before the stream ran out. Whatever it wrote must
        // be the start of the whole content.
        if (c.id == DamagedFiles::kShort) {
            // Whatever was written before the damage was met is the file's start.
            EXPECT_TRUE(
                std::string(d.short_content.begin(), d.short_content.end()).starts_with(cat.out));
        }
        for (const char* jobs : {"1", "2"}) {
            TempDir out;
            // extract of one damaged file, on one and on two threads: status 1, its line, and no
            // file left.
            const Outcome extract =
                run({"extract", d.archive, hex(c.id), "-o", out.path().string(), "-j", jobs});
            EXPECT_EQ(extract.status, 1) << hex(c.id);
            EXPECT_EQ(extract.err, d.line(c.id, c.message));
            EXPECT_EQ(extract.out, "0 of 1 file written to " + out.path().string() + "\n");
            EXPECT_TRUE(files_in(out.path()).empty()) << "a file was left for " << hex(c.id);
        }
    }

    // Everything: the sound file is written, the damaged ones reported in id order.
    TempDir out;
    const Outcome all = run({"extract", d.archive, "-o", out.path().string()});
    EXPECT_EQ(all.status, 1);
    // kSound + 1 is kShort. The two damaged files are reported in id order and only the sound file
    // is written.
    EXPECT_EQ(all.err, d.line(DamagedFiles::kSound + 1, decompression) +
                           d.line(DamagedFiles::kLoop, d.loop_message));
    EXPECT_EQ(all.out, "1 of 3 files written to " + out.path().string() + "\n");
    EXPECT_EQ(files_in(out.path()),
              (std::map<std::string, Bytes>{{"0x06000001.Texture", d.sound}}));
}

TEST(QuarnelDatDamage, RawReadsGiveTheStoredBytes) {
    const DamagedFiles d;
    // The cut stream itself is intact as stored, so a raw read succeeds and returns exactly the
    // cut bytes.
    const Outcome cat = run({"cat", d.archive, hex(DamagedFiles::kShort), "--raw"});
    EXPECT_EQ(cat.status, 0) << cat.err;
    EXPECT_EQ(Bytes(cat.out.begin(), cat.out.end()), d.short_stored);
    TempDir out;
    // extract --raw writes the stored bytes of both files, the cut one included.
    const Outcome extract = run({"extract", d.archive, "--raw", "-o", out.path().string(),
                                 hex(DamagedFiles::kSound), hex(DamagedFiles::kShort)});
    EXPECT_EQ(extract.status, 0) << extract.err;
    EXPECT_EQ(files_in(out.path()),
              (std::map<std::string, Bytes>{{"0x06000001.Texture", d.sound},
                                            {"0x06000002.Texture", d.short_stored}}));
    // A chain that loops has no stored bytes either.
    const Outcome loop = run({"cat", d.archive, hex(DamagedFiles::kLoop), "--raw"});
    EXPECT_EQ(loop.status, 1);
    EXPECT_EQ(loop.err, d.line(DamagedFiles::kLoop, d.loop_message));
}

TEST(QuarnelDatDamage, VerifyReportsBothAndCountsWhatWasRead) {
    const DamagedFiles d;
    ASSERT_FALSE(d.loop_message.empty()) << "the library does not report the looping chain";
    // The expected count is what the reference decompressor recovers from the cut stream, set
    // against the full content's 2000 bytes.
    const std::string expanded =
        "expanded to " +
        std::to_string(quarnel_dat::testkit::reference_decompress_lrs(d.short_stored).size()) +
        " of " + std::to_string(d.short_content.size()) + " bytes";
    // The sound file and the cut stream are read; the looping file is not, so verify reports 2
    // files.
    const std::uint64_t bytes = d.sound.size() + d.short_stored.size();
    for (const char* jobs : {"1", "2"}) {
        const Outcome text = run({"verify", d.archive, "-j", jobs});
        EXPECT_EQ(text.status, 1);
        EXPECT_EQ(text.err, d.line(DamagedFiles::kShort, expanded) +
                                d.line(DamagedFiles::kLoop, d.loop_message));
        EXPECT_EQ(text.out,
                  d.archive + ": 2 files read, " + std::to_string(bytes) + " bytes, 2 problems\n");
    }
}

// ---- files that are no archive of this format ---------------------------------------------

TEST(QuarnelDatNotAnArchive, RefusedByEverySubcommandButInfoUnlessForced) {
    TempDir dir;
    ArchiveBuilder builder;
    builder.add_file(0x06000001, pattern(100, 1));
    // A well-built archive with bytes 320 to 399 zeroed, so the magic read from byte 320 is zero.
    Bytes zero_header = builder.build();
    std::fill(zero_header.begin() + 320, zero_header.begin() + 400, 0);
    std::string text;
    while (text.size() < 2000)
        text += "This is a text file; nothing in it is an archive. ";
    // The four text bytes at 320 to 323, read little endian: the magic the tool will report for
    // the text file.
    const std::uint32_t text_magic =
        static_cast<std::uint32_t>(text[320]) | static_cast<std::uint32_t>(text[321]) << 8 |
        static_cast<std::uint32_t>(text[322]) << 16 | static_cast<std::uint32_t>(text[323]) << 24;
    // 200 bytes, fewer than the 400 a header needs, so parsing fails before any magic can be
    // compared.
    const std::string short_text = text.substr(0, 200);
    const std::string foreign = "not an archive of this format: magic ";
    const std::string refusal = " is not the archive magic 0x00005442 (--force reads it anyway)";
    struct Case {
        fs::path path;
        std::string expected;  // the line, after "quarnel-dat: PATH: "
    };
    const Case cases[] = {
        {dir.write("zero-header.dat", zero_header), foreign + "0x00000000" + refusal},
        {dir.write("zeros.dat", Bytes(4096, 0)), foreign + "0x00000000" + refusal},
        {"/dev/zero", foreign + "0x00000000" + refusal},
        {dir.write("README.md", text), foreign + hex(text_magic) + refusal},
        {dir.write("SHORT.md", short_text),
         "not an archive of this format: its 200 bytes cannot hold a header (400 bytes): Binary "
         "read error: failed to fill whole buffer; While parsing field 'magic' in DatHeader"},
    };
    for (const Case& c : cases) {
        // /dev/zero is absent on some systems; that case is then skipped.
        if (!fs::exists(c.path))
            continue;
        const std::string archive = c.path.string();
        // Every subcommand but info refuses these files with status 2 and one line, --salvage
        // included.
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"ls", archive},
                 {"cat", archive, "0x06000001"},
                 {"extract", archive, "-o", (dir / "out").string()},
                 {"verify", archive},
                 {"verify", archive, "--json", "--salvage"}}) {
            const Outcome outcome = run(args);
            EXPECT_EQ(outcome.status, 2) << args[0] << " " << archive;
            EXPECT_EQ(outcome.out, "");
            EXPECT_EQ(outcome.err, "quarnel-dat: " + archive + ": " + c.expected + "\n");
        }
        EXPECT_FALSE(fs::exists(dir / "out"));
    }

    // info shows the header, as it is, with a warning.
    const std::string zero = (dir / "zero-header.dat").string();
    const Outcome info = run({"info", zero});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_TRUE(contains(info.out, "magic           0x00000000\n")) << info.out;
    EXPECT_TRUE(
        contains(info.err, "warning: magic 0x00000000 is not the archive magic 0x00005442"));

    // Forced, verify reads it and reports the magic as a problem of the archive.
    const Outcome forced = run({"verify", zero, "--force", "--json"});
    EXPECT_EQ(forced.status, 1);
    EXPECT_EQ(forced.err, "");
    const json doc = json::parse(forced.out);
    EXPECT_EQ(doc.at("ok"), false);
    ASSERT_GE(doc.at("problems").size(), 1U) << doc;
    EXPECT_EQ(doc.at("problems")[0],
              json({{"id", nullptr},
                    {"type", nullptr},
                    {"problem", foreign + "0x00000000 is not the archive magic 0x00005442"}}));
    // ls with --force also reads it.
    const Outcome listed = run({"ls", zero, "--force"});
    EXPECT_EQ(listed.status, 0) << listed.err;
}

// verify reports a header file_size other than the archive's length as a
// problem of the archive.
TEST(QuarnelDatVerify, FileSizeOtherThanTheLengthIsAProblemOfTheArchive) {
    TempDir dir;
    ArchiveBuilder builder;
    builder.add_file(0x06000001, pattern(100, 1));
    // The only fault in this archive is the wrong file_size. Its one file still reads, so the
    // counts are singular.
    builder.header().file_size = 999;
    const std::string archive = builder.write(dir / "odd.dat").string();
    // The problem text is the same as info's warning, without "warning: ".
    const std::string problem =
        "file_size 999 differs from the archive's length " + std::to_string(fs::file_size(archive));
    const Outcome text = run({"verify", archive});
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(text.err, "quarnel-dat: " + archive + ": " + problem + "\n");
    EXPECT_EQ(text.out, archive + ": 1 file read, 100 bytes, 1 problem\n");
    const Outcome doc = run({"verify", archive, "--json"});
    EXPECT_EQ(json::parse(doc.out).at("problems"),
              json::array({{{"id", nullptr}, {"type", nullptr}, {"problem", problem}}}));
}

// ---- salvage ------------------------------------------------------------------------------

std::string skipped_line(const std::string& archive, const quarnel_dat::SkippedNode& node) {
    // The skipped node's offset, then "(the root)" when its parent offset is 0, or its parent's
    // offset.
    std::string line = "quarnel-dat: " + archive + ": skipped directory node " + hex(node.offset);
    line += node.parent_offset == 0 ? " (the root)" : " (parent " + hex(node.parent_offset) + ")";
    std::string message = node.error.message();
    // Folds each "\n    " continuation into "; ", so a multi-line message prints on one line. For
    // example, "a\n    b" becomes "a; b". The search restarts from the front after each
    // replacement.
    for (std::size_t at = message.find("\n    "); at != std::string::npos;
         at = message.find("\n    "))
        message.replace(at, 5, "; ");
    return line + ": " + message + "\n";
}

TEST(QuarnelDatSalvage, CutArchiveIsReadAsFarAsItGoes) {
    TempDir dir;
    ArchiveBuilder builder = quarnel_dat::testkit::sample_archive();
    // The sample archive's full length, which its header's file_size states.
    const std::size_t full = builder.build().size();
    int salvaged_cases = 0;
    // Cuts at 55%, 70%, 85% and 95% of the length. Only cuts that cost the directory at least one
    // node count, and at least two must.
    for (const std::size_t percent : {55U, 70U, 85U, 95U}) {
        const Bytes bytes = quarnel_dat::testkit::cut_archive(full * percent / 100);
        const fs::path path = dir.write("cut" + std::to_string(percent) + ".dat", bytes);
        const std::string archive = path.string();
        // The library, opened with salvage, is the reference for which nodes are skipped and which
        // files remain listed.
        auto db = quarnel_dat::DatDatabase::open(path, {.salvage = true});
        if (!db || db->skipped_nodes().empty())
            continue;  // the cut missed the directory
        ++salvaged_cases;
        std::string skipped;
        for (const quarnel_dat::SkippedNode& node : db->skipped_nodes())
            skipped += skipped_line(archive, node);
        const std::string size_problem = "file_size " + std::to_string(full) +
                                         " differs from the archive's length " +
                                         std::to_string(bytes.size());

        // Without --salvage the open fails, and the line says what --salvage
        // would reach; cat, which has no --salvage, does not offer it.
        const std::size_t nodes = db->skipped_nodes().size();
        // The refusal ends by saying what --salvage would reach: the file count and the skipped
        // nodes, with "node" in the singular only for one.
        const std::string hint =
            " (the file is " + std::to_string(bytes.size()) + " bytes, its header says " +
            std::to_string(full) + "; --salvage reads the " + std::to_string(db->files.size()) +
            " files the rest of the directory lists, skipping " + std::to_string(nodes) +
            (nodes == 1 ? " directory node)\n" : " directory nodes)\n");
        const Outcome refused = run({"ls", archive});
        EXPECT_EQ(refused.status, 2) << archive;
        EXPECT_TRUE(refused.err.ends_with(hint)) << refused.err;
        const Outcome cat = run({"cat", archive, "1"});
        EXPECT_EQ(cat.status, 2) << archive;
        // cat has no --salvage, so its refusal must not suggest one.
        EXPECT_FALSE(contains(cat.err, "--salvage")) << cat.err;

        std::string listing;
        for (const DatFileEntry& entry : db->files)
            listing += hex(entry.id) + "  " + type_of(entry.id) + "\n";
        const Outcome ls = run({"ls", archive, "--salvage"});
        // Salvaged, ls exits 1 and prints one line per skipped node, then lists the files the rest
        // of the directory holds.
        EXPECT_EQ(ls.status, 1);
        EXPECT_EQ(ls.err, skipped);
        EXPECT_TRUE(ls.out.starts_with(listing)) << ls.out;

        const Outcome info = run({"info", archive, "--salvage"});
        EXPECT_EQ(info.status, 1);
        // info warns about the size first, then prints the skipped-node lines.
        EXPECT_EQ(info.err,
                  "quarnel-dat: " + archive + ": warning: " + size_problem + "\n" + skipped);
        EXPECT_TRUE(
            contains(info.out, "entries         " + std::to_string(db->files.size()) + "\n"));

        // verify: the archive's problems first (id null), then the files'.
        const Outcome verify = run({"verify", archive, "--salvage", "--json"});
        EXPECT_EQ(verify.status, 1);
        const json problems = json::parse(verify.out).at("problems");
        // The JSON problems open with the size problem, followed by one per skipped node in the
        // library's order, each without the prefix and the newline.
        ASSERT_GE(problems.size(), 1 + db->skipped_nodes().size());
        EXPECT_EQ(problems[0],
                  json({{"id", nullptr}, {"type", nullptr}, {"problem", size_problem}}));
        std::size_t files_read = 0;
        std::size_t at = 1;
        for (const quarnel_dat::SkippedNode& node : db->skipped_nodes()) {
            const std::string line = skipped_line(archive, node);
            const std::string prefix = "quarnel-dat: " + archive + ": ";
            EXPECT_EQ(problems[at].at("problem"),
                      line.substr(prefix.size(), line.size() - prefix.size() - 1));
            EXPECT_TRUE(problems[at++].at("id").is_null());
        }
        std::map<std::string, Bytes> readable;
        // Only the files the library's checked read returns count as read. Those are the files
        // extract must write.
        for (const DatFileEntry& entry : db->files) {
            auto content = db->get_file_checked(entry.id);
            if (content) {
                ++files_read;
                readable[hex(entry.id) + "." + type_of(entry.id)] = *content;
            }
        }
        EXPECT_EQ(json::parse(verify.out).at("files"), files_read);

        TempDir out;
        const Outcome extract = run({"extract", archive, "--salvage", "-o", out.path().string()});
        EXPECT_EQ(extract.status, 1);
        EXPECT_TRUE(extract.err.starts_with(skipped)) << extract.err;
        // extract names every listed file in its total but writes only the readable ones.
        EXPECT_EQ(extract.out, std::to_string(readable.size()) + " of " +
                                   std::to_string(db->files.size()) + " files written to " +
                                   out.path().string() + "\n");
        EXPECT_EQ(files_in(out.path()), readable);
    }
    EXPECT_GE(salvaged_cases, 2);
}

// ---- memory -------------------------------------------------------------------------------

// A 4 GiB sparse archive whose directory declares a 1 GiB plain payload and
// a 256 MiB compressed one declaring nearly 4 GiB: each subcommand, under a
// 1 GiB address-space limit, ends with an error line or its work, never an
// abort.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

TEST(QuarnelDatMemory, HugeDeclaredPayloadsUnderAnAddressSpaceLimit) {
#ifdef _WIN32
    GTEST_SKIP() << "limits the address space with ulimit in a POSIX shell";
#endif
    // AddressSanitizer reserves terabytes of address space for itself: under
    // it the commands run without the limit.
    const char* limited = kAddressSanitizer ? "exec \"$0\" \"$@\" >/dev/null"
                                            : "ulimit -v 1048576 && exec \"$0\" \"$@\" >/dev/null";
    if (!fs::exists("/bin/sh"))
        GTEST_SKIP() << "needs /bin/sh";
    TempDir dir;
    ArchiveBuilder builder;
    // Two 16-byte chains. The directory built below declares far larger sizes for them.
    const std::uint32_t plain = builder.add_chain(pattern(16, 1));
    Bytes head(16, 0);
    // The compressed payload's leading size is 0xFFFFFFF0, just under 4 GiB.
    quarnel_dat::testkit::store_u32_le(head.data(), 0xFFFFFFF0U);
    const std::uint32_t packed = builder.add_chain(head);
    NodeSpec root;
    // Declared sizes of 1 << 30 (1 GiB) for the plain file and 256 << 20 (256 MiB) for the
    // compressed one.
    root.entries = {{0, 0x06000001, plain, 1U << 30, 0, 0},
                    {1, 0x06000002, packed, 256U << 20, 0, 0}};
    builder.set_root(builder.add_node(root));
    const fs::path path = builder.write(dir / "sparse.dat");
    // Grown to 4 GiB, so the archive's length does not itself rule out the declared sizes. The
    // extension is a hole on most file systems.
    fs::resize_file(path, std::uint64_t{4} << 30);
    const std::string archive = path.string();

    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"info", archive},
                                               {"ls", archive},
                                               {"verify", archive, "-j", "2"},
                                               {"cat", archive, "0x06000001"},
                                               {"cat", archive, "0x06000002"}}) {
        // sh -c gets the limiting script, the executable as $0 and the subcommand's arguments as
        // $@. ulimit -v takes KiB, so 1048576 is 1 GiB.
        const Outcome outcome = quarnel_test::run_process("/bin/sh", [&] {
            std::vector<std::string> all = {"-c", limited, QUARNEL_DAT_EXE};
            all.insert(all.end(), args.begin(), args.end());
            return all;
        }());
        // The tool's statuses are 0, 1 and 2. A status outside that range, or any "terminate"
        // text, means it did not end on its own terms.
        EXPECT_TRUE(outcome.status >= 0 && outcome.status <= 2)
            << args[0] << " " << args.back() << ": status " << outcome.status << "\n"
            << outcome.err;
        EXPECT_FALSE(contains(outcome.err, "terminate")) << outcome.err;
        // Every standard error line must be one of the tool's own.
        for (std::size_t at = 0; at < outcome.err.size();) {
            const std::size_t end = outcome.err.find('\n', at);
            EXPECT_TRUE(outcome.err.compare(at, 13, "quarnel-dat: ") == 0) << outcome.err;
            at = end == std::string::npos ? outcome.err.size() : end + 1;
        }
    }
}

// A dual data-id mapper record is decoded whole, up to 1 MiB: a larger one
// is reported, not decoded.
TEST(QuarnelDatVerify, RecordsOverTheDecodeLimitAreReportedNotDecoded) {
    TempDir dir;
    ArchiveBuilder builder;
    // Records whose server names are all empty, so the encoded size grows with the count alone.
    const auto tiny_names = [](std::uint32_t id, std::uint32_t count) {
        DualDidMapperSpec spec;
        spec.id = id;
        for (std::uint32_t key = 0; key < count; ++key)
            spec.server_names.entries.emplace_back(key, "");
        return encode_dual_did_mapper(spec);
    };
    const Bytes under = tiny_names(0x27000001, 200'000);  // about 1,000,000 bytes
    const Bytes over = tiny_names(0x27000002, 220'000);   // about 1,100,000 bytes
    // The size estimates are only guides: these assertions make sure one record is within 1 MiB
    // and the other over it.
    ASSERT_LE(under.size(), 1U << 20);
    ASSERT_GT(over.size(), 1U << 20);
    builder.add_file(0x27000001, under);
    // Stored compressed. The limit applies to the expanded record, and the message gives that
    // size.
    builder.add_file(0x27000002, over, {.compress = true});
    const std::string archive = builder.write(dir / "records.dat").string();
    const Outcome outcome = run({"verify", archive, "-j", "2"});
    EXPECT_EQ(outcome.status, 1);
    // The only line: the record within the limit decodes without a problem.
    EXPECT_EQ(outcome.err, "quarnel-dat: " + archive + ": 0x27000002: record of " +
                               std::to_string(over.size()) +
                               " bytes not decoded: over the limit of 1048576 bytes\n");
}

// ---- signals, output errors, counts ---------------------------------------------------------

// nohup, and a script's background job, start the command with hang-ups
// and interruptions ignored: it must not die of them.
TEST(QuarnelDatSignals, SignalsIgnoredAtStartStayIgnored) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX signals; Windows has console events instead";
#endif
    if (!fs::exists("/bin/sh"))
        GTEST_SKIP() << "needs /bin/sh";
    TempDir dir;
    ArchiveBuilder builder;
    std::map<std::string, Bytes> contents;
    // 240 files of 256 KiB, about 60 MiB, so the signal loop runs for many rounds.
    for (std::uint32_t i = 1; i <= 240; ++i) {
        Bytes bytes = pattern(256 * 1024, i);
        contents[hex(0x06000000 + i) + ".Texture"] = bytes;
        builder.add_file(0x06000000 + i, std::move(bytes));
    }
    const std::string archive = builder.write(dir / "big.dat").string();
    // The shell ignores HUP and INT, and the command starts with them still ignored. Signals
    // ignored at exec stay ignored in the new program unless it resets them. The loop sends both
    // every 5 ms until kill fails because the process is gone, then prints the exit status and the
    // number of rounds.
    const std::string script =
        "trap '' HUP INT\n"
        "\"$0\" extract \"$1\" -o \"$2\" -q -j 2 &\n"
        "pid=$!\n"
        "sent=0\n"
        "while kill -HUP $pid 2>/dev/null && kill -INT $pid 2>/dev/null; do\n"
        "  sent=$((sent + 1)); sleep 0.005\n"
        "done\n"
        "wait $pid\n"
        "echo \"status $? sent $sent\"\n";
    const Outcome outcome = quarnel_test::run_process(
        "/bin/sh", {"-c", script, QUARNEL_DAT_EXE, archive, (dir / "out").string()});
    EXPECT_TRUE(outcome.out.starts_with("status 0 sent ")) << outcome.out << outcome.err;
    const auto written = files_in(dir / "out");
    // Every file must be written whole despite the signals.
    EXPECT_TRUE(written == contents) << written.size() << " files, not all whole";

    // A broken pipe ignored at start is a write error, reported, not a death.
    TempDir out;
    // With SIGPIPE ignored, the failing write of the summary line gives the error "Broken pipe"
    // instead of killing the process. The six files are written before that line is printed.
    const Outcome piped =
        quarnel_test::run_process("/bin/sh",
                                  {"-c", "trap '' PIPE; exec \"$0\" extract \"$1\" -o \"$2\"",
                                   QUARNEL_DAT_EXE, archives().good.string(), out.path().string()},
                                  {}, true);
    EXPECT_EQ(piped.status, 1);
    EXPECT_EQ(piped.err, "quarnel-dat: " + archives().good.string() +
                             ": cannot write standard output: Broken pipe\n");
    EXPECT_EQ(files_in(out.path()).size(), 6U);
}

TEST(QuarnelDatCat, WriteErrorsNameTheReason) {
#ifdef _WIN32
    GTEST_SKIP() << "writes to /dev/full through a POSIX shell";
#endif
    if (!fs::exists("/dev/full") || !fs::exists("/bin/sh"))
        GTEST_SKIP() << "needs /dev/full and /bin/sh";
    const std::string good = archives().good.string();
    // Every write to /dev/full fails with "No space left on device".
    const Outcome outcome = quarnel_test::run_process(
        "/bin/sh", {"-c", "exec \"$0\" cat \"$1\" 0x0E000001 >/dev/full", QUARNEL_DAT_EXE, good});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err,
              "quarnel-dat: " + good + ": cannot write standard output: No space left on device\n");
}

TEST(QuarnelDatExtract, IdsAskedForButAbsentCountAsAsked) {
    const Archives& a = archives();
    for (const char* jobs : {"1", "2"}) {
        TempDir out;
        // Two absent ids among four asked: all four count in the total, two are written, and the
        // absent ones are reported in id order, not in the order given.
        const Outcome outcome =
            run({"extract", a.good.string(), "0x27000099", "0x0E000001", "0x27000001", "0x01000077",
                 "-o", out.path().string(), "-j", jobs});
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.out, "2 of 4 files written to " + out.path().string() + "\n");
        const std::string prefix = "quarnel-dat: " + a.good.string() + ": ";
        EXPECT_EQ(outcome.err, prefix + "0x01000077: File ID 01000077 not found in provider\n" +
                                   prefix + "0x27000099: File ID 27000099 not found in provider\n");
        EXPECT_EQ(files_in(out.path()).size(), 2U);
    }
}

// A directory that refuses new files, or a disk that is full: one message,
// then the run stops.
class OutputRefused {
  public:
    enum class Kind { ReadOnly, Full };

    // Makes an output directory that refuses files, or one on a nearly full file system. If
    // neither can be made here, skip_ says why.
    explicit OutputRefused(Kind kind) {
        dir_ = dir_holder_.path() / "out";
        fs::create_directories(dir_);
#ifdef _WIN32
        static_cast<void>(kind);
        skip_ =
            "a directory that refuses files and a full disk are made with POSIX tools "
            "(chmod, chattr, mount)";
#else
        if (kind == Kind::ReadOnly) {
            if (::geteuid() != 0) {
                // Owner read and search only, so creating files in it fails for a user other than
                // root.
                fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
                reason_ = "Permission denied";
            } else if (quarnel_test::run_process("/usr/bin/chattr", {"+i", dir_.string()}).status ==
                       0) {
                // Root passes permission checks, not an immutable directory.
                immutable_ = true;
                // Root passes permission checks but not an immutable directory, which refuses new
                // entries with this error.
                reason_ = "Operation not permitted";
            } else {
                skip_ = "running as root, and chattr +i is not available here";
            }
        } else {
            // A 96 KiB tmpfs: the first 64 KiB file fits and the second cannot.
            if (quarnel_test::run_process("/bin/mount",
                                          {"-t", "tmpfs", "-o", "size=96k", "tmpfs", dir_.string()})
                    .status == 0) {
                mounted_ = true;
                reason_ = "No space left on device";
            } else {
                skip_ = "cannot mount a small tmpfs here (needs root)";
            }
        }
#endif
    }
    // Undoes the immutable flag and the mount, then restores write permission so TempDir can
    // remove the directory. The error_code form keeps a failure from throwing out of the
    // destructor.
    ~OutputRefused() {
        if (immutable_)
            quarnel_test::run_process("/usr/bin/chattr", {"-i", dir_.string()});
        if (mounted_)
            quarnel_test::run_process("/bin/umount", {dir_.string()});
        std::error_code ignored;
        fs::permissions(dir_, fs::perms::owner_all, ignored);
    }
    // Not copyable, so the system changes are undone exactly once.
    OutputRefused(const OutputRefused&) = delete;
    OutputRefused& operator=(const OutputRefused&) = delete;

    const fs::path& dir() const {
        return dir_;
    }
    const std::string& reason() const {
        return reason_;
    }
    const std::string& skip() const {
        return skip_;
    }

  private:
    TempDir dir_holder_;
    fs::path dir_;
    std::string reason_;
    std::string skip_;
    bool immutable_ = false;
    bool mounted_ = false;
};

TEST(QuarnelDatExtract, OutputErrorsThatWouldRecurStopTheRun) {
    TempDir dir;
    ArchiveBuilder builder;
    // 40 files of 64 KiB each.
    for (std::uint32_t i = 1; i <= 40; ++i)
        builder.add_file(0x06000000 + i, pattern(64 * 1024, i));
    const std::string archive = builder.write(dir / "many.dat").string();
    int ran = 0;
    for (const OutputRefused::Kind kind :
         {OutputRefused::Kind::ReadOnly, OutputRefused::Kind::Full}) {
        for (const char* jobs : {"1", "2"}) {
            // A fresh refused directory for each kind and thread count.
            const OutputRefused refused(kind);
            if (!refused.skip().empty()) {
                std::printf("skipped a case: %s\n", refused.skip().c_str());
                continue;
            }
            ++ran;
            const Outcome outcome =
                run({"extract", archive, "-o", refused.dir().string(), "-j", jobs});
            EXPECT_EQ(outcome.status, 1);
            // One message, for the first file that failed, and nothing after it.
            EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
            EXPECT_TRUE(outcome.err.starts_with("quarnel-dat: " + archive + ": 0x060000"))
                << outcome.err;
            EXPECT_TRUE(
                contains(outcome.err, ": cannot write " + refused.dir().string() + "/0x060000"))
                << outcome.err;
            // The line names the reason and says why the run stopped after the first failure.
            EXPECT_TRUE(contains(outcome.err, ".Texture: " + refused.reason() +
                                                  "; stopped, as every other file would fail "
                                                  "alike\n"))
                << outcome.err;
            EXPECT_TRUE(contains(outcome.out, " of 40 files written to ")) << outcome.out;
            // Whatever was written is whole; nothing half-written is left.
            for (const auto& [name, bytes] : files_in(refused.dir()))
                EXPECT_EQ(bytes.size(), 64U * 1024) << name;
        }
    }
    // Skipped only when no case could run; a case that could not be set up is printed and passed
    // over.
    if (ran == 0)
        GTEST_SKIP() << "no read-only directory and no full disk could be made here";
}

// ---- the command line ---------------------------------------------------------------------

TEST(QuarnelDatCommandLine, StatusesAndMessages) {
    const Archives& a = archives();
    const std::string good = a.good.string();
    const std::string prefix = "quarnel-dat: " + good + ": ";
    // --version prints the tool's and the library's version strings.
    const std::string version = std::string("quarnel-dat ") + quarnel_dat::version_string +
                                " (library quarnel_dat " + quarnel_dat::version_string + ")\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err_part;  // the start of standard error
        std::string out = {};  // the start of standard output
    };
    // Each case gives the expected status and the start of standard error and of standard output.
    // Cases without a full message check only the "quarnel-dat: " prefix.
    const Case cases[] = {
        {{"--help"}, 0, "", "Looks into data archives"},
        {{"verify", "--help"}, 0, "", "Read every file"},
        {{"--version"}, 0, "", version},
        {{}, 2, "quarnel-dat: A subcommand is required\n"},
        {{"unzip", good},
         2,
         "quarnel-dat: unknown subcommand 'unzip'; the subcommands are info, ls, cat, extract and "
         "verify\nRun 'quarnel-dat --help' for more information.\n"},
        {{"--bogus"},
         2,
         "quarnel-dat: unknown option '--bogus'\nRun 'quarnel-dat --help' for more "
         "information.\n"},
        {{"ls", "--bogus"},
         2,
         "quarnel-dat: unknown option '--bogus'\nRun 'quarnel-dat ls --help' for more "
         "information.\n"},
        {{"ls", good, "--bogus"},
         2,
         "quarnel-dat: unknown option '--bogus'\nRun 'quarnel-dat ls --help' for more "
         "information.\n"},
        {{"extract", good, "-o", "unused", "--jobs", "2", "--bogus=1"},
         2,
         "quarnel-dat: unknown option '--bogus=1'\nRun 'quarnel-dat extract --help' for more "
         "information.\n"},
        {{"ls"},
         2,
         "quarnel-dat: ARCHIVE is required\nRun 'quarnel-dat ls --help' for more "
         "information.\n"},
        {{"extract", good}, 2, "quarnel-dat: --output is required\n"},
        {{"verify", good, "--jobs", "0"}, 2, "quarnel-dat: "},
        {{"extract", good, "-o", "unused", "--jobs", "0"}, 2, "quarnel-dat: "},
        {{"cat", good}, 2, "quarnel-dat: ID is required\n"},
        {{"cat", good, "0x1234567890"}, 2, prefix + "invalid id '0x1234567890': "},
        {{"cat", good, "4294967296"}, 2, prefix + "invalid id '4294967296': "},
        {{"cat", good, "-5"}, 2, "quarnel-dat: "},
        {{"cat", good, "12ab"}, 2, prefix + "invalid id '12ab': "},
        {{"extract", good, "0xZZ", "-o", "unused"}, 2, prefix + "invalid id '0xZZ': "},
        {{"ls", good, "--type", "Sword"},
         2,
         prefix + "unknown type 'Sword'; valid types: Model, SetupModel, Animation, "},
        {{"extract", good, "-t", "Sword", "-o", "unused"}, 2, prefix + "unknown type 'Sword'"},
        {{"cat", good, "0x27000099"},
         1,
         prefix + "0x27000099: File ID 27000099 not found in provider\n"},
        {{"verify", a.bad.string(), "-q"}, 1, "quarnel-dat: " + a.bad.string() + ": "},
    };
    for (const Case& c : cases) {
        const Outcome outcome = run(c.args);
        std::string label;
        for (const auto& arg : c.args)
            label += arg + " ";
        EXPECT_EQ(outcome.status, c.status) << label << outcome.err;
        EXPECT_TRUE(outcome.err.starts_with(c.err_part)) << label << "\n" << outcome.err;
        EXPECT_TRUE(outcome.out.starts_with(c.out)) << label << "\n" << outcome.out;
        // Help output ends with its exit status notes, which the version line has not.
        if (c.status == 0 && c.out != version) {
            EXPECT_TRUE(contains(outcome.out, "Exit status: 0 when")) << outcome.out;
        }
    }
    // No failing extract may have created "unused" in the working directory.
    EXPECT_FALSE(fs::exists("unused"));
}

// ---- on a terminal ------------------------------------------------------------------------

// Runs the command with standard output and error on a pseudo-terminal (by
// way of script(1)); both come back in `out`.
Outcome run_on_terminal(const std::vector<std::string>& args) {
    // QUARNEL_DAT_EXE is joined to the quotes as a string literal. Each argument is wrapped in
    // single quotes for the shell that script(1) starts.
    std::string command = "'" QUARNEL_DAT_EXE "'";
    for (const std::string& arg : args)
        command += " '" + arg + "'";
    // -q keeps script's own messages out, -e returns the command's exit status, -c gives the
    // command, and /dev/null takes the transcript.
    return quarnel_test::run_process("/usr/bin/script", {"-qec", command, "/dev/null"});
}

TEST(QuarnelDatTerminal, CatRefusesUnlessForcedAndProgressIsDrawnAndCleared) {
    if (!fs::exists("/usr/bin/script"))
        GTEST_SKIP() << "needs script(1)";
    if (const auto why = quarnel_test::no_pseudo_terminal())
        GTEST_SKIP() << *why;
    const Archives& a = archives();
    const std::string good = a.good.string();

    // On a terminal, cat refuses binary output with status 2. Standard error shares the terminal,
    // so the line arrives in out.
    const Outcome refused = run_on_terminal({"cat", good, "0x0E000002"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_TRUE(contains(refused.out, "quarnel-dat: " + good +
                                          ": 0x0E000002: refusing to write binary data to a "
                                          "terminal; redirect standard output or use --force"))
        << refused.out;
    const Outcome forced = run_on_terminal({"cat", good, "0x0E000002", "--force"});
    EXPECT_EQ(forced.status, 0);
    // "bcde" are bytes 1 to 4 of pattern(100, 3), so part of the file reached the terminal.
    EXPECT_TRUE(contains(forced.out, "bcde")) << forced.out;

    // A carriage return and erase to end of line: how a progress line is cleared.
    const std::string clear = "\r\x1b[K";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"verify", good},
          std::vector<std::string>{"extract", good, "-o", (a.dir / "tty").string(), "-f"}}) {
        const Outcome shown = run_on_terminal(args);
        EXPECT_EQ(shown.status, 0) << shown.out;
        const std::string label = args[0] + ": ";
        EXPECT_TRUE(contains(shown.out, "\r" + label)) << shown.out;
        EXPECT_TRUE(contains(shown.out, " of 6 files\x1b[K")) << shown.out;
        // Cleared before anything else is written.
        EXPECT_LT(shown.out.rfind(label), shown.out.rfind(clear)) << shown.out;

        std::vector<std::string> quiet = args;
        quiet.push_back("--quiet");
        // With --quiet, no progress line is drawn.
        const Outcome hidden = run_on_terminal(quiet);
        EXPECT_EQ(hidden.status, 0);
        EXPECT_FALSE(contains(hidden.out, label)) << hidden.out;
    }
}

}  // namespace
