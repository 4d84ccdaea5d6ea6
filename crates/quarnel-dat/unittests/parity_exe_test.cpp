// The product executable as a process: its four checks against archives the
// testkit writes, and the command line against its real registry.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <quarnel_dat/testkit/archive_builder.hpp>
#include <quarnel_dat/testkit/record_encoder.hpp>
#include <quarnel_dat/testkit/temp_dir.hpp>

#include "process.hpp"

namespace {

using quarnel_dat::testkit::ArchiveBuilder;
using quarnel_dat::testkit::DualDidMapperSpec;
using quarnel_dat::testkit::encode_dual_did_mapper;
using quarnel_dat::testkit::FileOptions;
using quarnel_dat::testkit::TempDir;
using quarnel_test::EnvChanges;
using quarnel_test::Outcome;
using quarnel_test::run_process;
using quarnel_test::without_time;

namespace fs = std::filesystem;

// The three table checks are registered under names qualified by their namespace path, while the
// parity check's name is bare. The command-line cases below rely on that: the filter "common"
// matches exactly the three table checks, and the bare "lookup_known_commands" never equals a
// whole registered name.
const std::string kParity = "all_retail_dual_did_mappers_parse";
const std::string kClassify = "common::motion_command_names::tests::classify_known_commands";
const std::string kLookup = "common::motion_command_names::tests::lookup_known_commands";
const std::string kSorted =
    "common::motion_command_names::tests::table_is_strictly_sorted_for_binary_search";

// The fallback below the source tree would be found by a run without the
// variable; tests that need "no archive" skip when a developer has one there.
bool source_tree_archive_exists() {
    // Looks for the archive the executable would fall back to when QUARNEL_PORTAL_DAT is unset:
    // QUARNEL_REPO_ROOT joined with dats/portal.dat.
    return fs::exists(fs::path(QUARNEL_REPO_ROOT) / "dats/portal.dat");
}

// Points QUARNEL_PORTAL_DAT at the given archive for the child process only. Every archive test
// runs through here, so each child sees only the file its own test wrote.
Outcome run_parity(const std::vector<std::string>& args, const fs::path& archive) {
    return run_process(QUARNEL_PARITY_EXE, args,
                       EnvChanges{{"QUARNEL_PORTAL_DAT", archive.string()}});
}

// The nullopt value removes QUARNEL_PORTAL_DAT from the child's environment rather than setting it
// to an empty string.
Outcome run_without_archive(const std::vector<std::string>& args) {
    return run_process(QUARNEL_PARITY_EXE, args, EnvChanges{{"QUARNEL_PORTAL_DAT", std::nullopt}});
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The captured output of a check as the runner shows it in its failures (or,
// with --show-output, successes) section: the bytes between the block's
// heading and the blank line that ends it.
std::string section_of(const std::string& out, const std::string& name) {
    // Returns the text after the heading up to and including the first newline of the blank line.
    // For "---- x stdout ----\nParsed 3\n\nrest" it returns "Parsed 3\n". With no blank line it
    // returns everything to the end of the output. With no heading it returns an empty string, so
    // an equality check against an expected section fails visibly.
    const std::string head = "---- " + name + " stdout ----\n";
    const auto at = out.find(head);
    if (at == std::string::npos)
        return {};
    const auto start = at + head.size();
    const auto end = out.find("\n\n", start);
    return out.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
}

// Gives two client ids, two client names, one server id and one server name, so one copy adds 3 id
// entries and 3 name entries to the totals asserted below. The "Caf\xE9" name carries a byte above
// 0x7F.
DualDidMapperSpec small_record(std::uint32_t id) {
    DualDidMapperSpec spec;
    spec.id = id;
    spec.client_ids.entries = {{1, 0x06000001}, {2, 0x06000002}};
    spec.client_names.entries = {{1, "Sword"}, {2, "Caf\xE9"}};
    spec.server_ids.entries = {{7, 0x06000007}};
    spec.server_names.entries = {{7, "Bow"}};
    return spec;
}

// ---- the whole run ----------------------------------------------------------------------------

TEST(ParityExecutable, NoArgumentsRunsFourChecksAndPasses) {
    TempDir dir;
    ArchiveBuilder builder;
    // The file id matches the id inside the record, so the self-id comparison passes.
    builder.add_file(0x27000001, encode_dual_did_mapper(small_record(0x27000001)));
    const fs::path archive = builder.write(dir / "portal.dat");

    const Outcome outcome = run_parity({}, archive);
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    // rfind with position 0 can only match at the start, so this asserts that the output begins
    // with the running line.
    EXPECT_EQ(outcome.out.rfind("\nrunning 4 tests\n", 0), 0U) << outcome.out;
    for (const auto& name : {kParity, kClassify, kLookup, kSorted}) {
        EXPECT_TRUE(contains(outcome.out, "test " + name + " ... ok\n")) << outcome.out;
    }
    EXPECT_TRUE(contains(without_time(outcome.out),
                         "\ntest result: ok. 4 passed; 0 failed; 0 ignored; 0 measured; 0 "
                         "filtered out; finished in T\n\n"))
        << outcome.out;
    // Captured: the summary line of a passing check is not shown by default.
    EXPECT_FALSE(contains(outcome.out, "Parsed ")) << outcome.out;
    // A passing run writes nothing to standard error.
    EXPECT_EQ(outcome.err, "");
}

TEST(ParityExecutable, WithoutAnArchiveTheParityCheckSkipsAndPasses) {
    // A run without the variable would fall back to a checkout's own archive and no longer
    // exercise the "not found" path.
    if (source_tree_archive_exists())
        GTEST_SKIP() << "dats/portal.dat exists in this checkout";
    const Outcome outcome = run_without_archive({"--show-output", kParity});
    EXPECT_EQ(outcome.status, 0) << outcome.out;
    EXPECT_EQ(section_of(outcome.out, kParity),
              "Skipping DualDidMapper parity: portal.dat not found\n");
}

TEST(ParityExecutable, SampleArchiveToolAndParityCheckAgree) {
    TempDir dir;
    const fs::path archive = dir / "sample.dat";
    // The tool writes the archive and prints its own summary line. The parity check's captured
    // section must equal that stdout byte for byte, trailing newline included.
    const Outcome made = run_process(QUARNEL_BIN_DIR "/make_sample_archive", {archive.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_TRUE(made.out.starts_with("Parsed 6 DualDidMapper records, ")) << made.out;

    const Outcome outcome = run_parity({"--show-output", kParity}, archive);
    EXPECT_EQ(outcome.status, 0) << outcome.out;
    EXPECT_EQ(section_of(outcome.out, kParity), made.out);

    // Capture off: the line goes straight to standard output.
    const Outcome uncaptured = run_parity({"--no-capture", kParity}, archive);
    // Uncaptured, the line is interleaved with the runner's own output, so only containment is
    // checked.
    EXPECT_TRUE(contains(uncaptured.out, made.out)) << uncaptured.out;
}

TEST(ParityExecutable, CompressedAndMultiBlockRecordsAreReadExpanded) {
    TempDir dir;
    ArchiveBuilder builder;
    DualDidMapperSpec big = small_record(0x27000002);
    // Keys 100..399 add 300 entries to both client_ids and server_names.
    for (std::uint32_t key = 100; key < 400; ++key) {
        big.client_ids.entries.emplace_back(key, 0x06000000 + key);
        big.server_names.entries.emplace_back(key, "Name" + std::to_string(key));
    }
    builder.add_file(0x27000001, encode_dual_did_mapper(small_record(0x27000001)),
                     FileOptions{.compress = true});
    builder.add_file(0x27000002, encode_dual_did_mapper(big), FileOptions{.compress = true});
    DualDidMapperSpec wide = small_record(0x27000003);
    // Keys 10..699 add 690 server ids. This record is stored uncompressed, unlike the two before
    // it.
    for (std::uint32_t key = 10; key < 700; ++key)
        wide.server_ids.entries.emplace_back(key, key);
    builder.add_file(0x27000003, encode_dual_did_mapper(wide));
    // Files of other kinds are not selected.
    builder.add_file(0x06000001, std::vector<std::uint8_t>(50, 0xAB));
    builder.add_file(0x25000001, std::vector<std::uint8_t>(8, 0));
    const fs::path archive = builder.write(dir / "portal.dat");

    const Outcome outcome = run_parity({"--show-output", kParity}, archive);
    EXPECT_EQ(outcome.status, 0) << outcome.out;
    // ids: 3 + (3 + 300) + (3 + 690); names: 3 + (3 + 300) + 3
    EXPECT_EQ(section_of(outcome.out, kParity),
              "Parsed 3 DualDidMapper records, 999 total id entries, 309 total name entries\n");
}

// ---- every way the parity check fails ---------------------------------------------------------

struct FailureCase {
    // Label for SCOPED_TRACE.
    const char* label;
    // Writes the archive into `dir` and returns its path.
    fs::path (*make)(const TempDir& dir);
    // Expected to follow ":\n" inside the failure report. For the first case it is only the prefix
    // of the error.
    std::string message;
};

fs::path too_short_file(const TempDir& dir) {
    // Fourteen bytes of text cannot be opened as an archive, so the failure happens at open,
    // before any record is read.
    return dir.write("portal.dat", "not an archive");
}

fs::path cell_archive(const TempDir& dir) {
    // The expected message shows that the 0x27 file in an archive built with this constructor
    // argument is not found as a record.
    ArchiveBuilder builder(256);
    builder.add_file(0x27000005, encode_dual_did_mapper(small_record(0x27000005)));
    return builder.write(dir / "portal.dat");
}

fs::path portal_without_records(const TempDir& dir) {
    ArchiveBuilder builder;
    // An archive that holds only a non-0x27 file yields zero records, which the check treats as a
    // failure.
    builder.add_file(0x06000001, std::vector<std::uint8_t>(10, 1));
    return builder.write(dir / "portal.dat");
}

fs::path chain_past_end(const TempDir& dir) {
    ArchiveBuilder builder;
    DualDidMapperSpec spec = small_record(0x27000001);
    // The 200 extra entries lengthen the record beyond its first block.
    for (std::uint32_t key = 100; key < 300; ++key)
        spec.client_ids.entries.emplace_back(key, key);
    builder.add_file(0x27000001, encode_dual_did_mapper(spec));
    // Offsets in entries() are read after build(); link and write then work on that laid-out
    // archive.
    builder.build();
    // The record's first block now links far past the end of the file.
    const std::uint32_t first = builder.entries().at(0x27000001).offset;
    // Because the chained block lies past the end of the file, the read of the record fails;
    // parsing never starts.
    builder.link(first, 0x7FFFF000);
    return builder.write(dir / "portal.dat");
}

fs::path record_cut_short(const TempDir& dir) {
    ArchiveBuilder builder;
    std::vector<std::uint8_t> bytes = encode_dual_did_mapper(small_record(0x27000001));
    // The archive read succeeds and the parser then runs out of bytes. The message reports the 10
    // stored bytes.
    bytes.resize(10);
    builder.add_file(0x27000001, bytes);
    return builder.write(dir / "portal.dat");
}

fs::path record_naming_another_id(const TempDir& dir) {
    ArchiveBuilder builder;
    // The record says 0x27000002 but is filed under 0x27000001. In decimal that is 654311426
    // (0x27000000 is 654311424, plus 2) on the left, against the directory's 654311425 on the
    // right.
    builder.add_file(0x27000001, encode_dual_did_mapper(small_record(0x27000002)));
    return builder.write(dir / "portal.dat");
}

fs::path record_with_trailing_bytes(const TempDir& dir) {
    ArchiveBuilder builder;
    // Here 2 trailing bytes make 14 stored bytes, while the parser consumes only the 12-byte
    // record.
    DualDidMapperSpec spec;  // the 12-byte minimal record
    spec.id = 0x27000001;
    spec.trailing = {0xAA, 0xBB};
    builder.add_file(0x27000001, encode_dual_did_mapper(spec));
    return builder.write(dir / "portal.dat");
}

fs::path compressed_record_with_trailing_bytes(const TempDir& dir) {
    ArchiveBuilder builder;
    DualDidMapperSpec spec;
    spec.id = 0x27000001;
    // 12 + 30 = 42. The expected message counts the expanded bytes, so the size check runs after
    // decompression.
    spec.trailing = std::vector<std::uint8_t>(30, 0xCC);
    builder.add_file(0x27000001, encode_dual_did_mapper(spec), FileOptions{.compress = true});
    return builder.write(dir / "portal.dat");
}

fs::path two_bad_records(const TempDir& dir) {
    ArchiveBuilder builder;
    // Added before 0x27000003, yet the expected message names 0x27000003. So the record reported
    // first does not follow insertion order, and only one failure is reported.
    DualDidMapperSpec late;
    late.id = 0x27000009;
    late.trailing = {1};
    builder.add_file(0x27000009, encode_dual_did_mapper(late));
    std::vector<std::uint8_t> cut = encode_dual_did_mapper(small_record(0x27000003));
    cut.resize(7);
    builder.add_file(0x27000003, cut);
    return builder.write(dir / "portal.dat");
}

const FailureCase kFailures[] = {
    {"not an archive", too_short_file, "open portal.dat: BinRead("},
    {"cell archive", cell_archive, "expected at least one DualDidMapper record in portal.dat"},
    {"no records", portal_without_records,
     "expected at least one DualDidMapper record in portal.dat"},
    {"chain past the end", chain_past_end,
     "read DualDidMapper 0x27000001: IO error: failed to fill whole buffer"},
    {"record cut short", record_cut_short,
     "parse DualDidMapper 0x27000001 (10 bytes): failed to fill whole buffer"},
    {"self id", record_naming_another_id,
     "assertion `left == right` failed: DualDidMapper 0x27000001 self-id mismatch\n"
     "  left: 654311426\n right: 654311425"},
    {"trailing bytes", record_with_trailing_bytes,
     "assertion `left == right` failed: DualDidMapper 0x27000001 parser stopped at 12 of 14\n"
     "  left: 12\n right: 14"},
    {"compressed, trailing bytes", compressed_record_with_trailing_bytes,
     "assertion `left == right` failed: DualDidMapper 0x27000001 parser stopped at 12 of 42\n"
     "  left: 12\n right: 42"},
    {"first failure only", two_bad_records,
     "parse DualDidMapper 0x27000003 (7 bytes): failed to fill whole buffer"},
};

TEST(ParityExecutable, EveryFailureIsReportedWithItsMessageAndStatus101) {
    // Each case gets its own TempDir and child process, so one case's archive never leaks into the
    // next.
    for (const FailureCase& c : kFailures) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const fs::path archive = c.make(dir);
        const Outcome outcome = run_parity({}, archive);
        // Status 101 is the runner's exit code when any check fails.
        EXPECT_EQ(outcome.status, 101) << outcome.out;
        EXPECT_TRUE(contains(outcome.out, "test " + kParity + " ... FAILED\n")) << outcome.out;
        // The table checks still run and pass.
        for (const auto& name : {kClassify, kLookup, kSorted}) {
            EXPECT_TRUE(contains(outcome.out, "test " + name + " ... ok\n")) << outcome.out;
        }
        const std::string report = section_of(outcome.out, kParity);
        const std::string panicked = "\nthread '" + kParity + "' (";
        // The captured section opens with a newline, then the thread line that the panic location
        // and message follow.
        ASSERT_TRUE(report.starts_with(panicked)) << outcome.out;
        EXPECT_TRUE(
            contains(report, ") panicked at crates/quarnel-dat/tests/dual_did_mapper_parity.cpp:"))
            << report;
        EXPECT_TRUE(contains(report, ":\n" + c.message)) << report;
        // The summary line is printed only after every record succeeds.
        EXPECT_FALSE(contains(report, "Parsed ")) << report;
        EXPECT_TRUE(contains(outcome.out, "\nfailures:\n    " + kParity + "\n")) << outcome.out;
        EXPECT_TRUE(contains(without_time(outcome.out),
                             "\ntest result: FAILED. 3 passed; 1 failed; 0 ignored; 0 measured; "
                             "0 filtered out; finished in T\n\n"))
            << outcome.out;
    }
}

TEST(ParityExecutable, UnopenableArchiveShowsTheErrorsStructuralForm) {
    TempDir dir;
    // A directory exists (so it is located) but cannot be read as an archive.
    const Outcome outcome = run_parity({kParity}, dir.path());
    EXPECT_EQ(outcome.status, 101);
    EXPECT_TRUE(contains(section_of(outcome.out, kParity), ":\nopen portal.dat: ")) << outcome.out;
}

// ---- the command line against the real registry -----------------------------------------------

TEST(ParityExecutableCommandLine, SelectionAndListing) {
    // The same guard as above: these runs expect the parity check to take its no-archive path.
    if (source_tree_archive_exists())
        GTEST_SKIP() << "dats/portal.dat exists in this checkout";
    struct Case {
        std::vector<std::string> args;
        // Each expected text is matched as one contiguous substring, so lines listed together must
        // also appear together.
        std::string expected_lines;  // every line must appear in standard output
    };
    // "lookup" matches a substring of only kLookup. --exact needs the whole qualified name.
    // --ignored runs nothing because no check is marked ignored. --bench reports all 4 checks as
    // ignored. --list prints names in registry order.
    const Case cases[] = {
        {{"lookup"},
         "\nrunning 1 test\n"
         "test " +
             kLookup +
             " ... ok\n"
             "\ntest result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 3 filtered out;"},
        {{"--exact", "lookup_known_commands"},
         "\nrunning 0 tests\n"
         "\ntest result: ok. 0 passed; 0 failed; 0 ignored; 0 measured; 4 filtered out;"},
        {{"--skip", "common"},
         "\nrunning 1 test\ntest " + kParity +
             " ... ok\n\ntest result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 3 filtered "
             "out;"},
        {{"--ignored"},
         "\nrunning 0 tests\n"
         "\ntest result: ok. 0 passed; 0 failed; 0 ignored; 0 measured; 4 filtered out;"},
        {{"--bench"},
         "\ntest result: ok. 0 passed; 0 failed; 4 ignored; 0 measured; 0 filtered out;"},
        {{"--list"},
         kParity + ": test\n" + kClassify + ": test\n" + kLookup + ": test\n" + kSorted +
             ": test\n\n4 tests, 0 benchmarks\n"},
    };
    for (const Case& c : cases) {
        // For "--exact" and "--skip" the trace shows only the option, not its value.
        SCOPED_TRACE(c.args.front());
        const Outcome outcome = run_without_archive(c.args);
        EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
        EXPECT_TRUE(contains(outcome.out, c.expected_lines)) << outcome.out;
    }
}

// Covers an out-of-range number, an unknown value and an unknown option.
TEST(ParityExecutableCommandLine, BadOptionsEndWithStatus101) {
    // The messages themselves are the option parser's suite's.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--test-threads", "0"}, {"--color", "sometimes"}, {"--frobnicate"}}) {
        SCOPED_TRACE(args.front());
        const Outcome outcome = run_without_archive(args);
        EXPECT_EQ(outcome.status, 101);
        EXPECT_TRUE(outcome.err.starts_with("error: ")) << outcome.err;
        // The only newline is the final one, so the error is a single line. An empty stderr would
        // also pass this check, since npos equals size()-1, but the starts_with check above
        // already rejects it.
        EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << outcome.err;
        // A bad option stops the run before anything is written to standard output.
        EXPECT_EQ(outcome.out, "");
    }
}

TEST(ParityExecutableCommandLine, HelpNamesTheProgram) {
    const Outcome outcome = run_without_archive({"--help"});
    EXPECT_EQ(outcome.status, 0);
    // The usage line must carry the same QUARNEL_PARITY_EXE path the process was launched with.
    EXPECT_TRUE(outcome.out.starts_with(std::string("Usage: ") + QUARNEL_PARITY_EXE +
                                        " [OPTIONS] [FILTERS...]\n\nOptions:\n"))
        << outcome.out;
}

}  // namespace
