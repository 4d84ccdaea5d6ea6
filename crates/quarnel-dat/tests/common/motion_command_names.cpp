/*
 * Finds a motion command's name by binary search in a table ordered by id, and classifies a
 * command value by its top byte and, for some groups, by its name. motion_command_class applies
 * its rules in a fixed order and passes the 0x10 group to attack_class, which reads the name for
 * an attack word and a height. The checks rely on the table being strictly sorted, which
 * lower_bound needs. Each check's source span is built from a __LINE__ constant placed right above
 * its definition and from this file's path.
 */
#include "common/motion_command_names.hpp"

#include <algorithm>

#include <quarnel_dat/file_id.hpp>

#include "common/mod.hpp"
#include "runner/check.hpp"

namespace common::motion_command_names {

namespace {

// Keeps the top byte in place rather than shifting it down, so results are compared with constants
// such as 0x10000000.
constexpr std::uint32_t top_byte(std::uint32_t value) {
    return value & 0xFF000000U;
}

bool contains(std::string_view text, std::string_view word) {
    return text.find(word) != std::string_view::npos;
}

// Only commands in the 0x10 group that name both an attack and a height are
// attacks; everything else there (emote-like actions, recalls) is an action.
MotionCommandClass attack_class(std::optional<std::string_view> name) {
    // A command with no name in the table is classed as an Action.
    if (!name)
        return MotionCommandClass::Action;
    const bool attack = contains(*name, "Attack") || contains(*name, "Slash") ||
                        contains(*name, "Thrust") || contains(*name, "Punch") ||
                        contains(*name, "Kick");
    if (!attack)
        return MotionCommandClass::Action;
    // Heights are tested in the order High, Med, Low, so a name holding both "High" and "Low" is
    // AttackHigh, and "Medium" also matches "Med". An attack word with no height gives Action, as
    // with 0x10000185 in the checks.
    if (contains(*name, "High"))
        return MotionCommandClass::AttackHigh;
    if (contains(*name, "Med"))
        return MotionCommandClass::AttackMedium;
    if (contains(*name, "Low"))
        return MotionCommandClass::AttackLow;
    return MotionCommandClass::Action;
}

}  // namespace

// lower_bound returns the first row whose id is not less than `value`. The id comparison then
// tells a match from the row that merely follows where the value would sit.
std::optional<std::string_view> motion_command_name(std::uint32_t value) {
    const auto row = std::lower_bound(
        MOTION_COMMAND_NAMES.begin(), MOTION_COMMAND_NAMES.end(), value,
        [](const MotionCommandRow& candidate, std::uint32_t id) { return candidate.id < id; });
    if (row == MOTION_COMMAND_NAMES.end() || row->id != value)
        return std::nullopt;
    return row->name;
}

std::string debug_form(MotionCommandClass value) {
    switch (value) {
        case MotionCommandClass::Invalid:
            return "Invalid";
        case MotionCommandClass::Stance:
            return "Stance";
        case MotionCommandClass::Locomotion:
            return "Locomotion";
        case MotionCommandClass::Turn:
            return "Turn";
        case MotionCommandClass::Jump:
            return "Jump";
        case MotionCommandClass::Stop:
            return "Stop";
        case MotionCommandClass::HoldKey:
            return "HoldKey";
        case MotionCommandClass::Aim:
            return "Aim";
        case MotionCommandClass::MagicGesture:
            return "MagicGesture";
        case MotionCommandClass::Posture:
            return "Posture";
        case MotionCommandClass::StateEmote:
            return "StateEmote";
        case MotionCommandClass::QuickEmote:
            return "QuickEmote";
        case MotionCommandClass::UiPanel:
            return "UiPanel";
        case MotionCommandClass::Action:
            return "Action";
        case MotionCommandClass::AttackHigh:
            return "AttackHigh";
        case MotionCommandClass::AttackMedium:
            return "AttackMedium";
        case MotionCommandClass::AttackLow:
            return "AttackLow";
        case MotionCommandClass::Misc:
            return "Misc";
    }
    // Only reachable through a value cast from an out-of-range byte.
    return "MotionCommandClass(" + std::to_string(static_cast<unsigned>(value)) + ")";
}

// The rules are tried in order and the first that applies decides; the name
// tests are case-sensitive byte comparisons.
MotionCommandClass motion_command_class(std::uint32_t value) {
    // Zero is Invalid before any lookup.
    if (value == 0)
        return MotionCommandClass::Invalid;
    const std::optional<std::string_view> name = motion_command_name(value);
    // Jump is tested before the group rules, because its 0x25 group has no case in the switch and
    // would otherwise fall to Misc.
    if (value == 0x2500003BU)
        return MotionCommandClass::Jump;
    const std::uint32_t top = top_byte(value);
    // Every command in the 0x20 group is Stop, whatever its name.
    if (top == 0x20000000U)
        return MotionCommandClass::Stop;
    if (name) {
        // An "Aim" prefix wins in any group, so 0x4000001E is Aim rather than Locomotion.
        if (name->starts_with("Aim"))
            return MotionCommandClass::Aim;
        // A "Magic" prefix counts only in the 0x40 group; in any other group the value falls
        // through to the switch.
        if (name->starts_with("Magic") && top == 0x40000000U) {
            return MotionCommandClass::MagicGesture;
        }
    }
    switch (top) {
        case 0x80000000U:
            return MotionCommandClass::Stance;
        case 0x85000000U:
            return MotionCommandClass::HoldKey;
        case 0x90000000U:
            return MotionCommandClass::UiPanel;
        case 0x43000000U:
            return MotionCommandClass::StateEmote;
        case 0x13000000U:
            return MotionCommandClass::QuickEmote;
        case 0x41000000U:
            return MotionCommandClass::Posture;
        case 0x40000000U:
        case 0x44000000U:
        case 0x45000000U:
            return MotionCommandClass::Locomotion;
        case 0x65000000U:
            return MotionCommandClass::Turn;
        case 0x10000000U:
            return attack_class(name);
        // Any group not listed, including 0, is Misc.
        default:
            return MotionCommandClass::Misc;
    }
}

namespace tests {

// An empty or one-row table passes. Equal neighbouring ids fail too, because the lookup would find
// only one of them.
void require_strictly_sorted(std::span<const MotionCommandRow> rows) {
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const MotionCommandRow& first = rows[i - 1];
        const MotionCommandRow& second = rows[i];
        if (first.id >= second.id) {
            runner::fail("table not strictly sorted: " + quarnel_dat::hex_id(first.id) + " (" +
                         std::string(first.name) + ") >= " + quarnel_dat::hex_id(second.id) + " (" +
                         std::string(second.name) + ")");
        }
    }
}

// The +1 makes this the line of the definition below. Adding any line between the two would shift
// the span the runner reports.
constexpr std::uint32_t kSortedCheckLine = __LINE__ + 1;
void table_is_strictly_sorted_for_binary_search() {
    require_strictly_sorted(MOTION_COMMAND_NAMES);
}

// Here the span runs from column 6 to column 27, since "lookup_known_commands" is 21 characters
// long.
constexpr std::uint32_t kLookupCheckLine = __LINE__ + 1;
void lookup_known_commands() {
    using Name = std::optional<std::string_view>;
    runner::assert_eq(motion_command_name(0x8000003D), Name("NonCombat"));
    runner::assert_eq(motion_command_name(0x4000000C), Name("Off"));
    runner::assert_eq(motion_command_name(0x45000005), Name("WalkForward"));
    runner::assert_eq(motion_command_name(0x44000007), Name("RunForward"));
    runner::assert_eq(motion_command_name(0x6500000D), Name("TurnRight"));
    runner::assert_eq(motion_command_name(0x2500003B), Name("Jump"));
    runner::assert_eq(motion_command_name(0x10000186), Name("AttackHigh4"));
    runner::assert_eq(motion_command_name(0xDEADBEEF), Name());
}

constexpr std::uint32_t kClassifyCheckLine = __LINE__ + 1;
void classify_known_commands() {
    using C = MotionCommandClass;
    runner::assert_eq(motion_command_class(0x8000003D), C::Stance);
    runner::assert_eq(motion_command_class(0x45000005), C::Locomotion);
    runner::assert_eq(motion_command_class(0x6500000D), C::Turn);
    runner::assert_eq(motion_command_class(0x2500003B), C::Jump);
    runner::assert_eq(motion_command_class(0x4000001E), C::Aim);
    runner::assert_eq(motion_command_class(0x4000002B), C::MagicGesture);
    runner::assert_eq(motion_command_class(0x10000186), C::AttackHigh);
    runner::assert_eq(motion_command_class(0x10000187), C::AttackMedium);
    runner::assert_eq(motion_command_class(0x10000188), C::AttackLow);
    runner::assert_eq(motion_command_class(0x1000011F), C::AttackLow);
    runner::assert_eq(motion_command_class(0x10000121), C::AttackHigh);
    runner::assert_eq(motion_command_class(0x10000185), C::Action);
}

// This must be this file's path from the repository's top, or the reported spans point elsewhere.
constexpr std::string_view kSourceFile = "crates/quarnel-dat/tests/common/motion_command_names.cpp";
// Constant-initialised, so the registry may copy them during start-up.
constinit const runner::SourceSpan LOOKUP_KNOWN_COMMANDS_SPAN =
    definition_span(kSourceFile, kLookupCheckLine, "lookup_known_commands");
constinit const runner::SourceSpan CLASSIFY_KNOWN_COMMANDS_SPAN =
    definition_span(kSourceFile, kClassifyCheckLine, "classify_known_commands");
constinit const runner::SourceSpan TABLE_IS_STRICTLY_SORTED_FOR_BINARY_SEARCH_SPAN =
    definition_span(kSourceFile, kSortedCheckLine, "table_is_strictly_sorted_for_binary_search");

}  // namespace tests

}  // namespace common::motion_command_names
