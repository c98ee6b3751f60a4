/*
 * Checks ParseByteSize on pairs of text and expected result, first for sizes it reads and then for
 * texts it refuses. Together the tables fix the grammar: a leading run of digits, dots and commas,
 * then optional white space and a unit in either case.
 */
#include "pkg/units/byte_size.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace brannock::units {
namespace {

TEST(ParseByteSizeTest, ReadsNumberTimesUnit) {
  // Units with an `i` step by 1024 and the others by 1000, so 10MiB is 10 * 1048576 = 10485760.
  // Commas are dropped wherever they stand: "1,0,,0.5k" becomes 100.5 * 1000 = 100500. The `e` in
  // "1e" is the unit 10^18, not an exponent. What is left below one byte is cut off, not rounded:
  // 15.999999999999999999EiB lies about 1.15 below 2^64 and gives 2^64 - 2.
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"10MB", 10'000'000},
      {"10MiB", 10'485'760},
      {"10 mb", 10'000'000},
      {"10\t mb \n", 10'000'000},
      {"1.5KiB", 1536},
      {"1.5kib", 1536},
      {"1048576", 1'048'576},
      {"42b", 42},
      {"42 B", 42},
      {"1k", 1000},
      {"1ki", 1024},
      {"1,000,000", 1'000'000},
      {"1,0,,0.5k", 100'500},
      {"0.5", 0},
      {"1.", 1},
      {".5kb", 500},
      {"1e", 1'000'000'000'000'000'000},
      {"1EiB", 1'152'921'504'606'846'976},
      {"1 GiB", 1'073'741'824},
      {"2tb", 2'000'000'000'000},
      {"3pi", 3'377'699'720'527'872},
      // Exact decimal arithmetic: a double would give 289 for 0.29 * 1000 here and there.
      {"0.29KB", 290},
      {"0.57kb", 570},
      {"1.0000000000000000000000000000001KiB", 1024},
      {"0.9999999999999999999999999b", 0},
      {"000000000000000000000000000001kb", 1000},
      {"18446744073709551615", 18'446'744'073'709'551'615u},
      {"15.999999999999999999EiB", 18'446'744'073'709'551'614u},
      {"10\xC2\xA0MB", 10'000'000},  // U+00A0 counts as white space
  };
  for (const auto& [text, want] : cases) {
    auto got = ParseByteSize(text);
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().message();
    EXPECT_EQ(*got, want) << text;
  }
}

TEST(ParseByteSizeTest, RefusesWithGoText) {
  // A sign or leading space ends the number before it begins, so the quoted number is empty. Where
  // a number is quoted its commas are already gone (",.,MB" gives "."), and an unknown unit is
  // quoted in lower case. "too large" repeats the input untouched. The limit is exact:
  // 18446744073709551.616k is 2^64, one more than fits.
  const std::pair<std::string, std::string> cases[] = {
      {"ten", R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {"", R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {" 10MB", R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {"-10MB", R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {"+10MB", R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {".", R"(strconv.ParseFloat: parsing ".": invalid syntax)"},
      {",.,MB", R"(strconv.ParseFloat: parsing ".": invalid syntax)"},
      {"1.2.3MB", R"(strconv.ParseFloat: parsing "1.2.3": invalid syntax)"},
      {"10 megabytes", "unhandled size name: megabytes"},
      {"10 MBs", "unhandled size name: mbs"},
      {"1e3", "unhandled size name: e3"},
      {"10 M B", "unhandled size name: m b"},
      {"16EiB", "too large: 16EiB"},
      {"18446744073709551616", "too large: 18446744073709551616"},
      {"20000000000000000000 b", "too large: 20000000000000000000 b"},
      {"18446744073709551.616k", "too large: 18446744073709551.616k"},
      {"1" + std::string(400, '0'), "too large: 1" + std::string(400, '0')},
  };
  for (const auto& [text, message] : cases) {
    auto got = ParseByteSize(text);
    // `*got` is evaluated only if the text was wrongly accepted, when there is a value to print.
    ASSERT_FALSE(got.has_value()) << text << " gave " << *got;
    EXPECT_EQ(got.error().message(), message);
  }
}

}  // namespace
}  // namespace brannock::units
