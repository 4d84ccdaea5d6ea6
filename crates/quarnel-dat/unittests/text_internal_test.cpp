// The UTF-8 helpers that the library and the check runner share: validity,
// lossy conversion, and the quoted forms of texts and characters.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "text_internal/utf8.hpp"

namespace {

using quarnel_dat::text_internal::debug_char;
using quarnel_dat::text_internal::debug_quote;
using quarnel_dat::text_internal::is_valid_utf8;
using quarnel_dat::text_internal::lossy_utf8;

TEST(TextInternal, QuotedFormsEscapeQuotesBackslashesControlsAndBrokenBytes) {
    const struct {
        std::string actual;
        std::string expected;
    } cases[] = {
        {debug_quote(""), R"("")"},
        {debug_quote("plain"), R"("plain")"},
        {debug_quote("a\"b\n"), R"("a\"b\n")"},
        {debug_quote("tab\there\r\\"), R"("tab\there\r\\")"},
        {debug_quote("it's"), R"("it's")"},
        {debug_quote(std::string_view("nul\0end", 7)), R"("nul\0end")"},
        // Other C0 controls and DEL.
        {debug_quote("\x01\x1b\x7f"), R"("\u{1}\u{1b}\u{7f}")"},
        // C1 controls are escaped too, though they are valid UTF-8.
        {debug_quote("a\xC2\x85z"), R"("a\u{85}z")"},
        {debug_quote("\xC2\x80\xC2\x9F"), R"("\u{80}\u{9f}")"},
        // Printable text beyond ASCII stands as it is, from U+00A0 on.
        {debug_quote("\xC2\xA0"), "\"\xC2\xA0\""},
        {debug_quote("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"),
         "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        // Each byte that is not part of valid UTF-8, one by one.
        {debug_quote("bad\xFFz"), R"("bad\xffz")"},
        {debug_quote("\xE2\x82"), R"("\xe2\x82")"},
        {debug_quote("\xED\xA0\x80"), R"("\xed\xa0\x80")"},
        {debug_quote("/tmp/a\xFF"
                     "b"),
         R"("/tmp/a\xffb")"},
        // Characters: the single quote is escaped instead of the double one.
        {debug_char('a'), "'a'"},
        {debug_char('\''), R"('\'')"},
        {debug_char('"'), R"('"')"},
        {debug_char('\n'), R"('\n')"},
        {debug_char('\0'), R"('\0')"},
        {debug_char('\x1b'), R"('\u{1b}')"},
        {debug_char('\x7f'), R"('\u{7f}')"},
        {debug_char('\xff'), R"('\xff')"},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(entry.actual, entry.expected);
    }
}

TEST(TextInternal, LossyConversionReplacesEachMaximalInvalidPart) {
    const struct {
        std::string_view input;
        std::string_view expected;
    } cases[] = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong lead: two parts
        {"\xE2\x82", "\xEF\xBF\xBD"},              // truncated: one part
        {"\xE2\x82"
         "z",
         "\xEF\xBF\xBD"
         "z"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(lossy_utf8(entry.input), entry.expected);
        EXPECT_EQ(is_valid_utf8(entry.input), entry.input == entry.expected);
    }
}

}  // namespace
