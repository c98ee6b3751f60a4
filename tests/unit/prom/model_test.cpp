/*
 * Checks the validation of descriptors and of the label values given for them, down to the exact
 * error texts. Both tests walk a table in which an empty error marks input that has to be
 * accepted; otherwise the whole message is compared, so a change of wording in the model breaks
 * them.
 */
#include "pkg/prom/model.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace brannock::prom {
namespace {

TEST(CheckConstValuesTest, RefusesWrongCountAndInvalidUtf8) {
  // Two variable labels, so a row needs exactly two values to pass the count check; one, three and
  // none are refused, and the message quotes the values as a Go slice.
  const Desc desc{"m", "h", {"a", "b"}};
  struct Case {
    std::vector<std::string_view> values;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {{"web", "shop-web:1.25"}, ""},
      {{"x"},
       R"(inconsistent label cardinality: expected 2 label values but got 1 in []string{"x"})"},
      {{"x", "y", "z\t"},
       R"(inconsistent label cardinality: expected 2 label values but got 3 in )"
       R"([]string{"x", "y", "z\t"})"},
      {{}, "inconsistent label cardinality: expected 2 label values but got 0 in []string{}"},
      {{"ok", "bad\xff"}, R"(label value "bad\xff" is not valid UTF-8)"},
  };
  for (const Case& c : cases) {
    const Result<void> checked = CheckConstValues(desc, c.values);
    if (c.error.empty()) {
      // The message is streamed only when the expectation fails, so error() is not called on a
      // success.
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      ASSERT_FALSE(checked) << c.error;
      EXPECT_EQ(checked.error().message(), c.error);
    }
  }
}

TEST(NewDescTest, ChecksNames) {
  struct Case {
    std::string name;
    std::vector<std::string> labels;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"exporter_build_info", {"version", "revision", "branch", "goversion"}, ""},
      {"ns:metric", {}, ""},
      {"1st", {}, R"("1st" is not a valid metric name)"},
      {"", {}, R"("" is not a valid metric name)"},
      {"m", {"ok", "bad-name"}, R"("bad-name" is not a valid label name for metric "m")"},
      {"m", {"__reserved"}, R"("__reserved" is not a valid label name for metric "m")"},
      {"m",
       {"a", "b", "a"},
       R"(duplicate label names in constant and variable labels for metric "m")"},
  };
  for (const Case& c : cases) {
    const auto desc = NewDesc(c.name, "help", c.labels);
    if (c.error.empty()) {
      // Fatal, because the lines below dereference the result, which holds no descriptor after a
      // failure.
      ASSERT_TRUE(desc.has_value()) << desc.error().message();
      EXPECT_EQ((*desc)->fq_name, c.name);
      EXPECT_EQ((*desc)->variable_labels, c.labels);
    } else {
      ASSERT_FALSE(desc.has_value()) << c.error;
      EXPECT_EQ(desc.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace brannock::prom
