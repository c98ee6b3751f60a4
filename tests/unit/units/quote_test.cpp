#include "pkg/units/quote.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/units/utf8.h"

namespace brannock::units {
namespace {

TEST(QuoteTest, WritesGoStrconvQuote) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"/etc/velmora-exporter/brannock.yaml", R"("/etc/velmora-exporter/brannock.yaml")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xC2\x85", R"("\u0085")"},              // C1 control
      {"\xC2\xA0", R"("\u00a0")"},              // no-break space is not printable in Go
      {"\xE2\x80\x8B", R"("\u200b")"},          // zero-width space
      {"\xC2\xAD", R"("\u00ad")"},              // soft hyphen (format character)
      {"\xE2\x80\xA8", R"("\u2028")"},          // line separator
      {"\xEF\xBB\xBF", R"("\ufeff")"},          // byte order mark
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xEE\x80\x80|\xF3\xB0\x80\x80", R"("\ue000|\U000f0000")"},  // private use
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},                      // unassigned
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},                         // U+FFFD itself is printable
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xC3", R"("\xc3")"},                  // truncated sequence
      {"\xC0\xAF", R"("\xc0\xaf")"},          // overlong form
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"a\xE2\x82", R"("a\xe2\x82")"},
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(Quote(text), want);
    std::string appended = "x=";
    AppendQuote(appended, text);
    EXPECT_EQ(appended, "x=" + want);
  }
}

TEST(Utf8Test, ValidatesAndCountsLikeGo) {
  struct Case {
    std::string text;
    bool valid;
    std::size_t runes;
  };
  const Case cases[] = {
      {"", true, 0},
      {"service_name", true, 12},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", true, 6},
      {"\xFF", false, 1},
      {"\xC0\xAF", false, 2},          // overlong '/'
      {"\xED\xBF\xBF", false, 3},      // surrogate
      {"\xF4\x90\x80\x80", false, 4},  // past U+10FFFF
      {"\xE2\x82", false, 2},          // cut short
      // Past the eight-byte ASCII steps: a valid and an invalid tail, and a bad byte inside one.
      {"abcdefghijklmnop\xC3\xA9", true, 17},
      {"abcdefghijklmnopq\xFF", false, 18},
      {"abc\xFF"
       "defghijklmnop",
       false, 17},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidUtf8(c.text), c.valid) << c.text;
    EXPECT_EQ(RuneCount(c.text), c.runes) << c.text;
  }
}

TEST(Utf8Test, DecodesLastRuneLikeGo) {
  EXPECT_EQ(DecodeLastRune("a\xE2\x82\xAC").rune, U'\u20AC');
  EXPECT_EQ(DecodeLastRune("a\xE2\x82\xAC").size, 3);
  EXPECT_EQ(DecodeLastRune("\xE2\x82").size, 1);
  EXPECT_EQ(DecodeLastRune("\xE2\x82").rune, U'\uFFFD');
  EXPECT_EQ(DecodeLastRune("x").rune, U'x');
  EXPECT_EQ(DecodeLastRune("").size, 0);
}

}  // namespace
}  // namespace brannock::units
