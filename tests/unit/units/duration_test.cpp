/*
 * Checks ParseDuration and FormatDuration against Go's duration texts, down to the nanosecond and
 * out to both ends of the signed 64-bit range. Reading uses parameterized tests, so a good or bad
 * text is reported as a test of its own; writing uses a plain table. A last test joins the two by
 * parsing what was formatted.
 */
#include "pkg/units/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace brannock::units {
namespace {

using std::chrono::nanoseconds;

struct GoodCase {
  std::string text;
  // The expected length in nanoseconds, negative for a text with a minus sign.
  std::int64_t ns;
};

// Adds nothing to the base class; it gives the good texts a parameter type and suite of their own.
class ParseDurationGood : public testing::TestWithParam<GoodCase> {};

TEST_P(ParseDurationGood, ReadsValue) {
  auto d = ParseDuration(GetParam().text);
  // Must come before `d` is dereferenced below, as a refused text holds no value.
  ASSERT_TRUE(d.has_value()) << GetParam().text << ": " << d.error().message();
  EXPECT_EQ(d->count(), GetParam().ns) << GetParam().text;
}

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Zero may stand without a unit, with or without a sign. A unit may repeat, and its parts add up:
// 3m3m is 360 s. Both the micro sign and the Greek mu are read as micro. The long fraction of an
// hour is about 0.0000001 ns short of 1'200'000'000'000 and still reads as that number, so it is
// not cut down to the nanosecond below. 2562047h47m16.854775807s comes to 9223372036.854775807 s,
// exactly kMax.
INSTANTIATE_TEST_SUITE_P(
    Go, ParseDurationGood,
    testing::Values(GoodCase{"0", 0}, GoodCase{"+0", 0}, GoodCase{"-0", 0}, GoodCase{"0s", 0},
                    GoodCase{"90s", 90 * kSecond}, GoodCase{"1h30m", 5400 * kSecond},
                    GoodCase{"1.5h", 5400 * kSecond}, GoodCase{"-1.5h", -5400 * kSecond},
                    GoodCase{"+5s", 5 * kSecond}, GoodCase{"1ns", 1}, GoodCase{"1us", 1000},
                    GoodCase{"1\xC2\xB5s", 1000}, GoodCase{"1\xCE\xBCs", 1000},
                    GoodCase{"1ms", 1'000'000}, GoodCase{".5s", kSecond / 2},
                    GoodCase{"1.s", kSecond}, GoodCase{"1h1m1s1ms1us1ns", 3661'001'001'001},
                    GoodCase{"3m3m", 360 * kSecond}, GoodCase{"100ms", 100'000'000},
                    // A fraction of an hour stays exact to the nanosecond.
                    GoodCase{"0.3333333333333333333h", 1'200'000'000'000},
                    GoodCase{"1.000000000000000000000000000001s", kSecond},
                    GoodCase{"9223372036854775807ns", kMax},
                    GoodCase{"-9223372036854775808ns", kMin},
                    GoodCase{"2562047h47m16.854775807s", kMax}));

struct BadCase {
  std::string text;
  // The whole error text, including the quoted input.
  std::string message;
};

class ParseDurationBad : public testing::TestWithParam<BadCase> {};

TEST_P(ParseDurationBad, RefusesWithGoText) {
  auto d = ParseDuration(GetParam().text);
  ASSERT_FALSE(d.has_value()) << GetParam().text;
  EXPECT_EQ(d.error().message(), GetParam().message);
}

// Without a digit the whole text is invalid; with one, the error tells a missing unit from an
// unknown one. "00" needs a unit although "0" does not. A unit runs up to the next digit or dot
// and includes spaces, hence " s". 9223372036854775808ns is refused here but accepted with a minus
// sign, because the negative range reaches one further.
INSTANTIATE_TEST_SUITE_P(
    Go, ParseDurationBad,
    testing::Values(
        BadCase{"", R"(time: invalid duration "")"}, BadCase{"-", R"(time: invalid duration "-")"},
        BadCase{"s", R"(time: invalid duration "s")"},
        BadCase{".s", R"(time: invalid duration ".s")"},
        BadCase{"1.2.3s", R"(time: missing unit in duration "1.2.3s")"},
        BadCase{"10", R"(time: missing unit in duration "10")"},
        BadCase{"1h10", R"(time: missing unit in duration "1h10")"},
        BadCase{"00", R"(time: missing unit in duration "00")"},
        BadCase{"1x", R"(time: unknown unit "x" in duration "1x")"},
        BadCase{"1 s", R"(time: unknown unit " s" in duration "1 s")"},
        BadCase{"1S", R"(time: unknown unit "S" in duration "1S")"},
        BadCase{"1d", R"(time: unknown unit "d" in duration "1d")"},
        BadCase{" 1s", R"(time: invalid duration " 1s")"},
        BadCase{"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
        BadCase{"2562048h", R"(time: invalid duration "2562048h")"},
        BadCase{"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
        // The time package quotes every byte of a non-ASCII or control character as \x.
        BadCase{"1\xC3\xA9", R"(time: unknown unit "\xc3\xa9" in duration "1\xc3\xa9")"},
        BadCase{"\"\\\t", R"(time: invalid duration "\"\\\x09")"}));

TEST(FormatDurationTest, WritesGoText) {
  // Below one second a single unit is used, with a fraction if needed; from there on hours,
  // minutes and seconds, with zero parts kept after the first (1h30m0s). Hours do not turn into
  // days: 604800 s is 168h0m0s. In `kSecond * 3 / 2` the product comes first, since 3 / 2 alone
  // would be 1. kMin has a magnitude that does not fit in a signed 64-bit integer, so it cannot
  // simply be negated.
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\xC2\xB5s"},
      {2'200'000, "2.2ms"},
      {100'000'000, "100ms"},
      {kSecond, "1s"},
      {kSecond * 3 / 2, "1.5s"},
      {90 * kSecond, "1m30s"},
      {5400 * kSecond, "1h30m0s"},
      {-60 * kSecond, "-1m0s"},
      {-1, "-1ns"},
      {604800 * kSecond, "168h0m0s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& [ns, text] : cases) EXPECT_EQ(FormatDuration(nanoseconds{ns}), text) << ns;
}

TEST(FormatDurationTest, ReadsBackToTheSameValue) {
  // Includes 3'723'000'000'001 ns, that is 1h2m3.000000001s, where losing the last digit of the
  // fraction would show, and both ends of the range.
  for (std::int64_t ns :
       {std::int64_t{1}, std::int64_t{999'999'999}, 3'723'000'000'001, kMax, kMin}) {
    auto back = ParseDuration(FormatDuration(nanoseconds{ns}));
    ASSERT_TRUE(back.has_value()) << ns;
    EXPECT_EQ(back->count(), ns);
  }
}

}  // namespace
}  // namespace brannock::units
