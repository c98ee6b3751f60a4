#include "pkg/units/trim.h"

#include <gtest/gtest.h>

#include <string_view>

namespace brannock::units {
namespace {

// One input through every rule: each removes exactly the characters it names, and stops at the
// first one it does not.
TEST(TrimTest, EachRuleRemovesWhatItNamesAndNoMore) {
  struct Case {
    std::string_view in;
    std::string_view ows, ascii, latin1, unicode;
  };
  const Case cases[] = {
      {"", "", "", "", ""},
      {" \t x \t ", "x", "x", "x", "x"},
      {"\r\n x\v\f", "\r\n x\v\f", "x", "x", "x"},
      // NEL and NO-BREAK SPACE, in UTF-8.
      {"\xc2\x85 x \xc2\xa0", "\xc2\x85 x \xc2\xa0", "\xc2\x85 x \xc2\xa0", "x", "x"},
      // IDEOGRAPHIC SPACE and EN QUAD: Unicode white space beyond Latin-1.
      {"\xe3\x80\x80x\xe2\x80\x80", "\xe3\x80\x80x\xe2\x80\x80", "\xe3\x80\x80x\xe2\x80\x80",
       "\xe3\x80\x80x\xe2\x80\x80", "x"},
      // A lone lead byte is not white space, nor is a cut NEL.
      {" \xc2 ", "\xc2", "\xc2", "\xc2", "\xc2"},
      {"\x85x\xc2", "\x85x\xc2", "\x85x\xc2", "\x85x\xc2", "\x85x\xc2"},
      {"\xc2\xc2\x85", "\xc2\xc2\x85", "\xc2\xc2\x85", "\xc2", "\xc2"},
      {"\xc2\xa0\xc2\x85\t", "\xc2\xa0\xc2\x85", "\xc2\xa0\xc2\x85", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(TrimOws(c.in), c.ows);
    EXPECT_EQ(TrimAsciiSpace(c.in), c.ascii);
    EXPECT_EQ(TrimAsciiLatin1Space(c.in), c.latin1);
    EXPECT_EQ(TrimUnicodeSpace(c.in), c.unicode);
  }
}

TEST(TrimTest, BytesOfASetFromEitherEnd) {
  EXPECT_EQ(TrimAny("  a b  ", " "), "a b");
  EXPECT_EQ(TrimAny("\t a \t", " "), "\t a \t");
  EXPECT_EQ(TrimLeftAny("\r\n a \r\n", " \r\n"), "a \r\n");
  EXPECT_EQ(TrimRightAny("\r\n a \r\n", " \r\n"), "\r\n a");
  EXPECT_EQ(TrimAny(" \r\n ", " \r\n"), "");
  EXPECT_EQ(TrimLeftAny("", " "), "");
}

}  // namespace
}  // namespace brannock::units
