/*
 * Checks ParseFloat on Go's number syntax and error texts, then ParseInt64Float, which reads the
 * same syntax and turns the result into a 64-bit integer. The values sit at the edges of both
 * types, where rounding or overflow would show.
 */
#include "pkg/units/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace brannock::units {
namespace {

TEST(ParseFloatTest, ReadsGoLiterals) {
  // A hexadecimal number has a binary exponent: 0X1.8P1 is 1.5 * 2 = 3. Underscores may stand
  // between digits or after the 0x prefix. Too small a number becomes 0 without an error, as
  // 1e-400 does. The last row has 17 + 292 = 309 digits and is the largest double.
  const std::pair<std::string, double> cases[] = {
      {"0", 0},
      {"2.9", 2.9},
      {"-2.9", -2.9},
      {"+1e3", 1000},
      {"1E-2", 0.01},
      {".5", 0.5},
      {"5.", 5},
      {"1_000.5", 1000.5},
      {"0x1p4", 16},
      {"0X1.8P1", 3},
      {"0x_1p0", 1},
      {"1e-400", 0},
      {"007", 7},
      {"4.9e-324", 4.9e-324},
      {"17976931348623157" + std::string(292, '0'), std::numeric_limits<double>::max()},
  };
  for (const auto& [text, want] : cases) {
    auto got = ParseFloat(text);
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().message();
    // Compares exactly, without a tolerance, so the parser must pick the nearest double.
    EXPECT_EQ(*got, want) << text;
  }
}

TEST(ParseFloatTest, ReadsSpecialValues) {
  for (std::string text : {"inf", "+Inf", "INFINITY", "infinity"}) {
    auto got = ParseFloat(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_TRUE(std::isinf(*got) && *got > 0) << text;
  }
  EXPECT_EQ(ParseFloat("-inf").value(), -std::numeric_limits<double>::infinity());
  // NaN is not equal to itself, so EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan(ParseFloat("NaN").value()));
}

TEST(ParseFloatTest, RefusesWithGoText) {
  // A hexadecimal number without an exponent is a syntax error, as is a sign before nan, though
  // one before inf is fine. Too large a number has the right syntax and gets "value out of range"
  // instead. In the last row the input is the single byte 0xff, while the raw string expects it
  // written out as a backslash, x and two digits.
  const std::pair<std::string, std::string> cases[] = {
      {"ten", R"(strconv.ParseFloat: parsing "ten": invalid syntax)"},
      {"", R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {" 1", R"(strconv.ParseFloat: parsing " 1": invalid syntax)"},
      {"1 ", R"(strconv.ParseFloat: parsing "1 ": invalid syntax)"},
      {"1.2.3", R"(strconv.ParseFloat: parsing "1.2.3": invalid syntax)"},
      {"1e", R"(strconv.ParseFloat: parsing "1e": invalid syntax)"},
      {"0x1", R"(strconv.ParseFloat: parsing "0x1": invalid syntax)"},
      {"0x", R"(strconv.ParseFloat: parsing "0x": invalid syntax)"},
      {"1__0", R"(strconv.ParseFloat: parsing "1__0": invalid syntax)"},
      {"_1", R"(strconv.ParseFloat: parsing "_1": invalid syntax)"},
      {"1_", R"(strconv.ParseFloat: parsing "1_": invalid syntax)"},
      {"+nan", R"(strconv.ParseFloat: parsing "+nan": invalid syntax)"},
      {"infin", R"(strconv.ParseFloat: parsing "infin": invalid syntax)"},
      {"1e400", R"(strconv.ParseFloat: parsing "1e400": value out of range)"},
      {"-0x1p2000", R"(strconv.ParseFloat: parsing "-0x1p2000": value out of range)"},
      {"\xff", R"(strconv.ParseFloat: parsing "\xff": invalid syntax)"},
  };
  for (const auto& [text, message] : cases) {
    auto got = ParseFloat(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().message(), message);
  }
}

TEST(ParseInt64FloatTest, CutsTowardZero) {
  // The fraction is dropped, so -2.9 gives -2, not -3. The lowest int64, -2^63, is a power of two
  // that a double holds exactly, so it gets through.
  const std::pair<std::string, std::int64_t> cases[] = {
      {"100", 100},
      {"2.9", 2},
      {"-2.9", -2},
      {"1e3", 1000},
      {"0.999", 0},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      // The nearest double below 2^63.
      {"9223372036854774784", 9223372036854774784},
  };
  for (const auto& [text, want] : cases) {
    auto got = ParseInt64Float(text);
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().message();
    EXPECT_EQ(*got, want) << text;
  }
}

TEST(ParseInt64FloatTest, RefusesValuesOutsideInt64) {
  // The first text is the largest int64, yet it is refused: the nearest double is 2^63, one above
  // the range. Infinity and NaN are valid for ParseFloat but have no integer value.
  for (std::string text : {"9223372036854775807", "1e19", "-1e19", "inf", "-inf", "nan"}) {
    auto got = ParseInt64Float(text);
    ASSERT_FALSE(got.has_value()) << text;
    // The message names ParseFloat although the integer range was exceeded, and it covers NaN too.
    EXPECT_EQ(got.error().message(),
              "strconv.ParseFloat: parsing \"" + text + "\": value out of range");
  }
  // A syntax error comes through with the same text that ParseFloat gives.
  EXPECT_EQ(ParseInt64Float("ten").error().message(),
            R"(strconv.ParseFloat: parsing "ten": invalid syntax)");
}

}  // namespace
}  // namespace brannock::units
