/*
 * Pins the text that the Go-style helpers give for string slices and floats, and which names the
 * two validators accept for metrics and for labels. The tests are independent of each other; the
 * float and name tests walk a table, so a new edge case there is one more row with its expected
 * result.
 */
#include "pkg/prom/go_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace brannock::prom {
namespace {

TEST(GoStringSliceTest, RendersGoSyntax) {
  EXPECT_EQ(GoStringSlice({}), "[]string{}");
  const std::string_view one[] = {"web"};
  EXPECT_EQ(GoStringSlice(one), R"([]string{"web"})");
  const std::string_view three[] = {"a", "b\n", ""};
  EXPECT_EQ(GoStringSlice(three), R"([]string{"a", "b\n", ""})");
}

TEST(AppendGoFloatTest, ShortestGForm) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double in;
    const char* want;
  };
  // Shows where the notation switches: 999999 stays plain but 1e6 becomes 1e+06, and 0.0001 stays
  // plain but 1e-5 becomes 1e-05, so the exponent has a sign and at least two digits.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {3, "3"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {100, "100"},
      {123456, "123456"},
      {999999, "999999"},
      {123456.7, "123456.7"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {-1234567, "-1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {1e-5, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {18446744073709551615.0, "1.8446744073709552e+19"},
      {1.7e9, "1.7e+09"},
      {kInf, "+Inf"},
      {-kInf, "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const Case& c : cases) {
    // The leading x shows that AppendGoFloat adds to the string and keeps what it already held.
    std::string out = "x";
    AppendGoFloat(out, c.in);
    EXPECT_EQ(out, std::string("x") + c.want);
  }
}

TEST(NameRulesTest, ValidatesNames) {
  struct Case {
    std::string text;
    bool metric_name, label_name;
  };
  const Case cases[] = {
      {"service_name", true, true},
      {"_x9", true, true},
      {"ns:sub_total", true, false},
      {":a", true, false},
      {"__name__", true, false},  // reserved for Prometheus
      {"_", true, true},
      {"", false, false},
      {"9lives", false, false},
      {"a-b", false, false},
      {"a b", false, false},
      {"caf\xc3\xa9", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidMetricName(c.text), c.metric_name) << c.text;
    EXPECT_EQ(IsValidLabelName(c.text), c.label_name) << c.text;
  }
}

}  // namespace
}  // namespace brannock::prom
