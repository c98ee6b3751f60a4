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
      {"\xC2\xA0", R"("\u00a0")"},              // no-break space is not printable in Go
      {"\xC2\xAD", R"("\u00ad")"},              // soft hyphen (format character)
      {"\xE2\x80\xA8", R"("\u2028")"},          // line separator
      {"\xEF\xBB\xBF", R"("\ufeff")"},          // byte order mark
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},  // unassigned
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},     // U+FFFD itself is printable
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xC3", R"("\xc3")"},                  // truncated sequence
      {"\xC0\xAF", R"("\xc0\xaf")"},          // overlong form
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"a\xE2\x82", R"("a\xe2\x82")"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(Quote(text), want);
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
