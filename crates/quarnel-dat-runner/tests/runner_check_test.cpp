// The check API: structural forms, assertion messages, failure locations, and
// the runner's own text helpers (integer parsing, plurals, times, OS errors).

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "runner/check.hpp"
#include "runner/text.hpp"

namespace sample {
// The expected forms "Green" and "Some(Red)" below rely on this overload in sample, found through
// argument-dependent lookup.
enum class Colour : std::uint8_t { Red, Green };
std::string debug_form(Colour colour) {
    return colour == Colour::Red ? "Red" : "Green";
}
}  // namespace sample

namespace {

using runner::debug_form;

// Each entry pairs debug_form's output with the expected text. Every entry is checked even after a
// mismatch, because EXPECT_EQ does not stop the test.
TEST(RunnerForms, WriteValuesStructurally) {
    const struct {
        std::string actual;
        std::string expected;
    } cases[] = {
        {debug_form(0), "0"},
        {debug_form(-42), "-42"},
        {debug_form(std::uint8_t{200}), "200"},
        {debug_form(std::int8_t{-5}), "-5"},
        {debug_form(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {debug_form(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {debug_form(std::size_t{409}), "409"},
        {debug_form(true), "true"},
        {debug_form(false), "false"},
        // Characters and texts in their quoted forms, through each overload
        // (the escapes are the shared text helpers', tested with them).
        {debug_form('a'), "'a'"},
        {debug_form("plain"), "\"plain\""},
        {debug_form(std::string("a\"b\n")), "\"a\\\"b\\n\""},
        {debug_form(std::string_view("nul\0end", 7)), "\"nul\\0end\""},
        {debug_form(std::optional<int>()), "None"},
        {debug_form(std::nullopt), "None"},
        {debug_form(std::optional<int>(7)), "Some(7)"},
        {debug_form(std::optional<std::string_view>("Jump")), "Some(\"Jump\")"},
        {debug_form(std::optional<std::optional<int>>(std::optional<int>())), "Some(None)"},
        {debug_form(sample::Colour::Green), "Green"},
        {debug_form(std::optional<sample::Colour>(sample::Colour::Red)), "Some(Red)"},
        {debug_form(std::vector<int>{1, 2, 3}), "[1, 2, 3]"},
        {debug_form(std::vector<std::string>{}), "[]"},
        {debug_form(std::array<std::optional<int>, 2>{1, std::nullopt}), "[Some(1), None]"},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(entry.actual, entry.expected);
    }
}

// Returns the CheckFailure the body throws. A body that returns normally adds a gtest failure and
// yields a default CheckFailure, and any other exception passes through. The lambdas passed in
// capture nothing, so they convert to this function pointer.
runner::CheckFailure failure_of(void (*body)()) {
    try {
        body();
    } catch (const runner::CheckFailure& failure) {
        return failure;
    }
    ADD_FAILURE() << "no failure raised";
    return {};
}

// The two sides of assert_eq may differ in type: a std::string against a literal, or an empty
// optional against nullopt, with or without a message.
TEST(RunnerAssertions, EqualValuesPass) {
    EXPECT_NO_THROW(runner::assert_eq(3, 3));
    EXPECT_NO_THROW(runner::assert_eq(std::string("x"), "x", "with a message"));
    EXPECT_NO_THROW(runner::assert_eq(std::optional<int>(), std::nullopt));
}

// The message is the fixed header, then ": " and the caller's text when given, then the left and
// right forms on their own lines, with labels aligned to the same width.
TEST(RunnerAssertions, MessagesWithAndWithoutOwnText) {
    EXPECT_EQ(failure_of([] { runner::assert_eq(1 + 1, 3); }).message,
              "assertion `left == right` failed\n  left: 2\n right: 3");
    EXPECT_EQ(failure_of([] { runner::assert_eq(1 + 1, 3, "sum of 0x0000002A"); }).message,
              "assertion `left == right` failed: sum of 0x0000002A\n  left: 2\n right: 3");
    EXPECT_EQ(failure_of([] {
                  runner::assert_eq(std::optional<std::string_view>(),
                                    std::optional<std::string_view>("Jump"));
              }).message,
              "assertion `left == right` failed\n  left: None\n right: Some(\"Jump\")");
    EXPECT_EQ(
        failure_of([] { runner::assert_eq(sample::Colour::Red, sample::Colour::Green); }).message,
        "assertion `left == right` failed\n  left: Red\n right: Green");
    EXPECT_EQ(failure_of([] { runner::assert_eq(std::string("a\"b"), "ab\n", "texts"); }).message,
              "assertion `left == right` failed: texts\n  left: \"a\\\"b\"\n right: \"ab\\n\"");
}

TEST(RunnerAssertions, FailuresCarryTheCallersLocation) {
    // The expected line is that of the next statement, where assert_eq is called, so the location
    // comes from the caller rather than from inside the check API.
    const int line = __LINE__ + 1;
    const auto failure = failure_of([] { runner::assert_eq(1, 2); });
    EXPECT_EQ(failure.location.line(), static_cast<std::uint_least32_t>(line));
    // Paths print relative to the repository's top.
    EXPECT_STREQ(failure.location.file_name(),
                 "crates/quarnel-dat-runner/tests/runner_check_test.cpp");

    // The expected line is counted from the first call's line. Adding or removing a line between
    // the two calls changes the offset this test needs.
    const auto explicit_failure = failure_of([] { runner::fail("gave up"); });
    EXPECT_EQ(explicit_failure.message, "gave up");
    EXPECT_EQ(explicit_failure.location.line(), static_cast<std::uint_least32_t>(line + 6));
}

TEST(RunnerText, ParseSizeAcceptsDigitsWithOptionalPlus) {
    const struct {
        std::string_view input;
        std::optional<std::size_t> value;
        std::string_view error;
    } cases[] = {
        {"0", 0, ""},
        {"12", 12, ""},
        {"+3", 3, ""},
        {"007", 7, ""},
        {"18446744073709551615", std::numeric_limits<std::size_t>::max(), ""},
        {"", std::nullopt, "cannot parse integer from empty string"},
        {"+", std::nullopt, "invalid digit found in string"},
        {"-1", std::nullopt, "invalid digit found in string"},
        {"1 ", std::nullopt, "invalid digit found in string"},
        {"0x10", std::nullopt, "invalid digit found in string"},
        {"18446744073709551616", std::nullopt, "number too large to fit in target type"},
        {"99999999999999999999x", std::nullopt, "number too large to fit in target type"},
    };
    // SCOPED_TRACE names the input in any failure. ASSERT_TRUE ends the whole test at the first
    // entry that should fail but parses.
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.input);
        std::size_t value = 0;
        const auto error = runner::text::parse_size(entry.input, value);
        if (entry.value) {
            EXPECT_FALSE(error.has_value());
            EXPECT_EQ(value, *entry.value);
        } else {
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(*error, entry.error);
        }
    }
}

TEST(RunnerText, PluralAndSeconds) {
    EXPECT_EQ(runner::text::plural(0, "benchmark"), "0 benchmarks");
    EXPECT_EQ(runner::text::plural(1, "test"), "1 test");
    EXPECT_EQ(runner::text::plural(4, "test"), "4 tests");
    // Rounding is snprintf's: 0.416 becomes 0.42, and 61.006 becomes 61.01.
    EXPECT_EQ(runner::text::seconds_2dp(0.0), "0.00s");
    EXPECT_EQ(runner::text::seconds_2dp(0.416), "0.42s");
    EXPECT_EQ(runner::text::seconds_2dp(61.006), "61.01s");
    // The expected text is the C library's wording for errno 2, so this check depends on the
    // system's strerror message.
    EXPECT_EQ(runner::text::os_error(2), "No such file or directory (os error 2)");
}

}  // namespace
