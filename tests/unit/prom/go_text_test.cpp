#include "pkg/prom/go_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace brannock::prom {
namespace {

TEST(GoQuoteTest, EscapesLikeGo) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"web", R"("web")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},  // é and an emoji stay
      {"\xc2\x85", R"("\u0085")"},                                           // C1 control
      {"\xc2\xa0|\xe2\x80\x8b|\xef\xbb\xbf", R"("\u00a0|\u200b|\ufeff")"},   // NBSP, ZWSP, BOM
      {"\xee\x80\x80|\xf3\xb0\x80\x80", R"("\ue000|\U000f0000")"},           // private use
      {"a\xff", R"("a\xff")"},                                               // stray byte
      {"\xc0\xaf", R"("\xc0\xaf")"},                                         // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                                 // surrogate
      {"\xe2\x82", R"("\xe2\x82")"},                                         // cut short
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},                         // above U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(GoQuote(c.in), c.want) << c.want;
}

TEST(GoStringSliceTest, RendersGoSyntax) {
  EXPECT_EQ(GoStringSlice({}), "[]string{}");
  EXPECT_EQ(GoStringSlice({"web"}), R"([]string{"web"})");
  EXPECT_EQ(GoStringSlice({"a", "b\n", ""}), R"([]string{"a", "b\n", ""})");
}

TEST(AppendGoFloatTest, ShortestGForm) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double in;
    const char* want;
  };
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
    std::string out = "x";
    AppendGoFloat(out, c.in);
    EXPECT_EQ(out, std::string("x") + c.want);
  }
}

TEST(NameRulesTest, ValidatesUtf8AndNames) {
  struct Case {
    std::string text;
    bool utf8, metric_name, label_name;
  };
  const Case cases[] = {
      {"service_name", true, true, true},
      {"_x9", true, true, true},
      {"ns:sub_total", true, true, false},
      {":a", true, true, false},
      {"__name__", true, true, false},  // reserved for Prometheus
      {"_", true, true, true},
      {"", true, false, false},
      {"9lives", true, false, false},
      {"a-b", true, false, false},
      {"a b", true, false, false},
      {"caf\xc3\xa9", true, false, false},
      {"\xff", false, false, false},
      {"\xed\xbf\xbf", false, false, false},  // surrogate
      {"abcdefghijklmnop\xc3\xa9", true, false, false},
      {"abcdefghijklmnopq\xff", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidUtf8(c.text), c.utf8) << c.text;
    EXPECT_EQ(IsValidMetricName(c.text), c.metric_name) << c.text;
    EXPECT_EQ(IsValidLabelName(c.text), c.label_name) << c.text;
  }
}

}  // namespace
}  // namespace brannock::prom
