// The motion-command table: lookups, classification, the table's invariants,
// and what its three registered checks report when they fail. The checks
// themselves run in the executable (see parity_exe_test).

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/motion_command_names.hpp"
#include "runner/check.hpp"

namespace {

namespace mcn = common::motion_command_names;
using mcn::motion_command_class;
using mcn::motion_command_name;
using mcn::MOTION_COMMAND_NAMES;
using mcn::MotionCommandClass;
using mcn::MotionCommandRow;
using Name = std::optional<std::string_view>;

std::string hex(std::uint32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", id);
    return text;
}

// ---- lookup ------------------------------------------------------------------------------------

TEST(MotionCommandName, LooksUpKnownAndAbsentIds) {
    struct Case {
        std::uint32_t id;
        Name expected;
    };
    // Beyond the registered lookup check's own ids, which it asserts itself
    // wherever the executable runs.
    const Case cases[] = {
        // First and last rows, and past either end.
        {0x00000000, "Invalid"},
        {0x85000002, "HoldSidestep"},
        {0x85000003, std::nullopt},
        {0xFFFFFFFF, std::nullopt},
        // Between neighbouring rows: never the neighbour's name.
        {0x080000A3, std::nullopt},
        {0x1000004C, std::nullopt},
        {0x40000005, std::nullopt},
        {0x8000003B, std::nullopt},
        {0x85000000, std::nullopt},
        // Absent ids in groups that exist, and in top bytes no row has.
        {0x10000000, std::nullopt},
        {0x13000001, std::nullopt},
        {0x20000000, std::nullopt},
        {0x90000000, std::nullopt},
        {0x7FFFFFFF, std::nullopt},
        {0x80000000, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(motion_command_name(c.id), c.expected) << hex(c.id);
    }
}

TEST(MotionCommandName, FindsEveryRowByItsOwnId) {
    for (const MotionCommandRow& row : MOTION_COMMAND_NAMES) {
        const Name found = motion_command_name(row.id);
        ASSERT_TRUE(found.has_value()) << hex(row.id);
        EXPECT_EQ(*found, row.name) << hex(row.id);
        // The name is handed out by reference to the table's text, not copied.
        EXPECT_EQ(found->data(), row.name.data()) << hex(row.id);
    }
}

// ---- classification ----------------------------------------------------------------------------

TEST(MotionCommandClass, ClassifiesByPrecedenceOfTheRules) {
    using C = MotionCommandClass;
    struct Case {
        std::uint32_t id;
        C expected;
    };
    // Beyond the registered classification check's own ids, which it asserts
    // itself wherever the executable runs.
    const Case cases[] = {
        // Zero is Invalid without consulting the table; unknown ids still classify.
        {0x00000000, C::Invalid},
        {0xDEADBEEF, C::Misc},
        // Jump is one id only; Stop is the whole 0x20 group.
        {0x25000001, C::Misc},
        {0x2000003A, C::Stop},
        {0x20000001, C::Stop},
        {0x20FFFFFF, C::Stop},
        // Names do not decide outside their rules.
        {0x40000004, C::Locomotion},  // "Stop"
        {0x4000001D, C::Locomotion},  // "JumpCharging"
        {0x1000004B, C::Action},      // "Jumpup"
        // "Magic" counts only as a prefix and only in 0x40.
        {0x4000002C, C::MagicGesture},
        {0x40000039, C::MagicGesture},
        {0x4000002A, C::Aim},
        {0x80000049, C::Stance},      // "Magic"
        {0x1000006F, C::Action},      // "MagicPowerUp01"
        {0x1000012B, C::Action},      // "MagicPowerUp01Purple"
        {0x400000E0, C::Locomotion},  // "UseMagicStaff"
        // 0x09 rows are Misc; only the (absent) 0x90 group is UiPanel.
        {0x090000A3, C::Misc},
        {0x09000170, C::Misc},
        {0x90000000, C::UiPanel},
        {0x900000A3, C::UiPanel},
        // Attack words count only in 0x10.
        {0x0D0000B2, C::Misc},    // "HighAttack"
        {0x0D0000B4, C::Misc},    // "LowAttack"
        {0x1000005E, C::Action},  // "BackhandHigh": no attack word
        {0x1000006E, C::Action},  // "SpinAttack": no level word
        {0x100000CD, C::Action},  // "SpecialAttack1"
        {0x1000019B, C::Action},  // "WoahDuplicate2"
        {0x10000192, C::AttackHigh},
        {0x10000193, C::AttackMedium},
        {0x10000194, C::AttackLow},
        {0x1000005A, C::AttackHigh},    // "ThrustHigh"
        {0x10000058, C::AttackMedium},  // "ThrustMed"
        {0x1000017E, C::AttackHigh},    // "OffhandTripleSlashHigh"
        {0x10000001, C::Action},        // absent
        // Absent ids take their group's class by top byte.
        {0x80000001, C::Stance},
        {0x85000003, C::HoldKey},
        {0x40000001, C::Locomotion},
        {0x41000001, C::Posture},
        {0x43000001, C::StateEmote},
        {0x44000001, C::Locomotion},
        {0x45000001, C::Locomotion},
        {0x65000001, C::Turn},
        {0x13000001, C::QuickEmote},
        {0x00000001, C::Misc},
        {0x42000001, C::Misc},
        {0xFFFFFFFF, C::Misc},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mcn::debug_form(motion_command_class(c.id)), mcn::debug_form(c.expected))
            << hex(c.id) << " " << motion_command_name(c.id).value_or("(absent)");
    }
}

TEST(MotionCommandClass, CountsOverTheWholeTableAndVariantNames) {
    using C = MotionCommandClass;
    struct Expected {
        C cls;
        std::string_view name;
        int rows;
    };
    const Expected expected[] = {
        {C::Invalid, "Invalid", 1},
        {C::Stance, "Stance", 18},
        {C::Locomotion, "Locomotion", 29},
        {C::Turn, "Turn", 4},
        {C::Jump, "Jump", 1},
        {C::Stop, "Stop", 1},
        {C::HoldKey, "HoldKey", 2},
        {C::Aim, "Aim", 13},
        {C::MagicGesture, "MagicGesture", 15},
        {C::Posture, "Posture", 4},
        {C::StateEmote, "StateEmote", 36},
        {C::QuickEmote, "QuickEmote", 49},
        {C::UiPanel, "UiPanel", 0},
        {C::Action, "Action", 67},
        {C::AttackHigh, "AttackHigh", 22},
        {C::AttackMedium, "AttackMedium", 22},
        {C::AttackLow, "AttackLow", 22},
        {C::Misc, "Misc", 103},
    };
    std::map<C, int> counts;
    for (const MotionCommandRow& row : MOTION_COMMAND_NAMES)
        ++counts[motion_command_class(row.id)];

    // Every class but UiPanel occurs in the table.
    EXPECT_EQ(counts.size(), std::size(expected) - 1);
    EXPECT_EQ(counts.count(C::UiPanel), 0U);

    int total = 0;
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const Expected& e = expected[i];
        EXPECT_EQ(static_cast<std::size_t>(e.cls), i) << e.name;  // explicit values 0..17
        EXPECT_EQ(mcn::debug_form(e.cls), e.name);
        EXPECT_EQ(counts[e.cls], e.rows) << e.name;
        total += e.rows;
    }
    EXPECT_EQ(total, 409);
    EXPECT_EQ(sizeof(MotionCommandClass), 1U);
}

// ---- the table ---------------------------------------------------------------------------------

TEST(MotionCommandTable, RowsAreUniqueAndNamesWellFormed) {
    ASSERT_EQ(MOTION_COMMAND_NAMES.size(), 409U);
    EXPECT_EQ(MOTION_COMMAND_NAMES.front().id, 0x00000000U);
    EXPECT_EQ(MOTION_COMMAND_NAMES.front().name, "Invalid");
    EXPECT_EQ(MOTION_COMMAND_NAMES.back().id, 0x85000002U);
    EXPECT_EQ(MOTION_COMMAND_NAMES.back().name, "HoldSidestep");

    std::set<std::uint32_t> ids;
    std::set<std::string_view> names;
    for (const MotionCommandRow& row : MOTION_COMMAND_NAMES) {
        EXPECT_TRUE(ids.insert(row.id).second) << "duplicate id " << hex(row.id);
        EXPECT_TRUE(names.insert(row.name).second) << "duplicate name " << row.name;
        EXPECT_GE(row.name.size(), 2U) << row.name;
        EXPECT_LE(row.name.size(), 37U) << row.name;
        for (const char ch : row.name) {
            const bool alnum =
                (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9');
            EXPECT_TRUE(alnum) << hex(row.id) << " " << row.name;
        }
    }
}

TEST(MotionCommandTable, GroupSizesByTopByte) {
    const std::map<std::uint32_t, int> expected = {
        {0x00, 1},  {0x08, 5}, {0x09, 83}, {0x0C, 1},  {0x0D, 10}, {0x10, 133}, {0x12, 3},
        {0x13, 49}, {0x20, 1}, {0x25, 1},  {0x40, 54}, {0x41, 4},  {0x42, 1},   {0x43, 36},
        {0x44, 1},  {0x45, 2}, {0x65, 4},  {0x80, 18}, {0x85, 2},
    };
    std::map<std::uint32_t, int> groups;
    for (const MotionCommandRow& row : MOTION_COMMAND_NAMES)
        ++groups[row.id >> 24];
    EXPECT_EQ(groups, expected);
}

// ---- the registered checks ---------------------------------------------------------------------

// The message require_strictly_sorted fails with, or nothing when it passes.
std::optional<std::string> sorted_failure(const std::vector<MotionCommandRow>& rows) {
    try {
        mcn::tests::require_strictly_sorted(rows);
    } catch (const runner::CheckFailure& failure) {
        return failure.message;
    }
    return std::nullopt;
}

TEST(MotionCommandChecks, SortedCheckReportsTheFirstOffendingPair) {
    struct Case {
        const char* what;
        std::vector<MotionCommandRow> rows;
        std::optional<std::string> message;
    };
    const Case cases[] = {
        {"no rows", {}, std::nullopt},
        {"one row", {{0xFFFFFFFF, "Only"}}, std::nullopt},
        {"ascending, unsigned across the sign bit",
         {{0x00000000, "A"}, {0x7FFFFFFF, "B"}, {0x80000000, "C"}, {0xFFFFFFFF, "D"}},
         std::nullopt},
        {"equal ids",
         {{0x00000001, "A"}, {0x0000000A, "Same"}, {0x0000000A, "Again"}},
         "table not strictly sorted: 0x0000000A (Same) >= 0x0000000A (Again)"},
        {"descending",
         {{0x10000058, "ThrustMed"}, {0x10000057, "Sanctuary"}},
         "table not strictly sorted: 0x10000058 (ThrustMed) >= 0x10000057 (Sanctuary)"},
        {"descending across the sign bit",
         {{0x80000000, "High"}, {0x7FFFFFFF, "Low"}},
         "table not strictly sorted: 0x80000000 (High) >= 0x7FFFFFFF (Low)"},
        {"only the first of several offending pairs",
         {{0x1, "a"}, {0xABCDEF, "b"}, {0x2, "c"}, {0x2, "d"}, {0x0, "e"}},
         "table not strictly sorted: 0x00ABCDEF (b) >= 0x00000002 (c)"},
        {"offending pair at the very end",
         {{0x1, "a"}, {0x2, "b"}, {0x3, "c"}, {0x3, "d"}},
         "table not strictly sorted: 0x00000003 (c) >= 0x00000003 (d)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sorted_failure(c.rows), c.message) << c.what;
    }
}

TEST(MotionCommandChecks, FailingExpectationsUseTheStructuralForms) {
    using C = MotionCommandClass;
    const auto message_of = [](auto&& assertion) -> std::string {
        try {
            assertion();
        } catch (const runner::CheckFailure& failure) {
            return failure.message;
        }
        return "(passed)";
    };
    EXPECT_EQ(message_of([] { runner::assert_eq(motion_command_name(0x2500003C), Name("Jump")); }),
              "assertion `left == right` failed\n  left: None\n right: Some(\"Jump\")");
    EXPECT_EQ(message_of([] { runner::assert_eq(motion_command_name(0x85000002), Name()); }),
              "assertion `left == right` failed\n  left: Some(\"HoldSidestep\")\n right: None");
    EXPECT_EQ(message_of([] { runner::assert_eq(motion_command_class(0xDEADBEEF), C::Stance); }),
              "assertion `left == right` failed\n  left: Misc\n right: Stance");
    EXPECT_EQ(
        message_of([] { runner::assert_eq(motion_command_class(0x10000186), C::AttackHigh); }),
        "(passed)");
}

// ---- registration ------------------------------------------------------------------------------

// The lines come from __LINE__ at the definitions; the rest of each span is
// the name's place on that line.
TEST(MotionCommandChecks, SourceSpansCoverTheCheckNames) {
    struct Case {
        runner::SourceSpan span;
        std::string_view name;
    };
    const Case cases[] = {
        {mcn::tests::LOOKUP_KNOWN_COMMANDS_SPAN, "lookup_known_commands"},
        {mcn::tests::CLASSIFY_KNOWN_COMMANDS_SPAN, "classify_known_commands"},
        {mcn::tests::TABLE_IS_STRICTLY_SORTED_FOR_BINARY_SEARCH_SPAN,
         "table_is_strictly_sorted_for_binary_search"},
    };
    std::set<std::uint32_t> lines;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(c.span.file, "crates/quarnel-dat/tests/common/motion_command_names.cpp");
        EXPECT_GT(c.span.start_line, 1U);
        EXPECT_EQ(c.span.end_line, c.span.start_line);
        EXPECT_EQ(c.span.start_column, 6U);  // after "void "
        EXPECT_EQ(c.span.end_column - c.span.start_column, c.name.size());
        lines.insert(c.span.start_line);
    }
    EXPECT_EQ(lines.size(), std::size(cases));
}

}  // namespace
