#include "pkg/prom/model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brannock::prom {
namespace {

TEST(NewConstMetricTest, PairsValuesWithLabelsInDescriptorOrder) {
  auto desc = std::make_shared<const Desc>(
      Desc{"swarm_service_info", "Information about each service", {"service_name", "image"}});
  const Result<Metric> m = NewConstMetric(desc, MetricType::kGauge, 1, {"web", "shop-web:1.25"});
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->desc, desc);
  EXPECT_EQ(m->type, MetricType::kGauge);
  EXPECT_EQ(m->value, 1);
  EXPECT_EQ(m->labels,
            (std::vector<LabelPair>{{"service_name", "web"}, {"image", "shop-web:1.25"}}));
}

TEST(NewConstMetricTest, RefusesWrongCountAndInvalidUtf8) {
  auto desc = std::make_shared<const Desc>(Desc{"m", "h", {"a", "b"}});
  struct Case {
    std::vector<std::string> values;
    std::string error;
  };
  const Case cases[] = {
      {{"x"},
       R"(inconsistent label cardinality: expected 2 label values but got 1 in []string{"x"})"},
      {{"x", "y", "z\t"},
       R"(inconsistent label cardinality: expected 2 label values but got 3 in )"
       R"([]string{"x", "y", "z\t"})"},
      {{}, "inconsistent label cardinality: expected 2 label values but got 0 in []string{}"},
      {{"ok", "bad\xff"}, R"(label value "bad\xff" is not valid UTF-8)"},
  };
  for (const Case& c : cases) {
    const Result<Metric> m = NewConstMetric(desc, MetricType::kGauge, 1, c.values);
    ASSERT_FALSE(m.has_value()) << c.error;
    EXPECT_EQ(m.error().message(), c.error);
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
