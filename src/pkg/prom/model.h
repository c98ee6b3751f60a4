#pragma once

// The Prometheus data model as collectors produce it and encoders consume it: plain data.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/prom/samples.h"
#include "pkg/utils/error.h"

namespace brannock::prom {

// Numbered as the MetricType enum of io.prometheus.client, which the binary encoding writes as is.
enum class MetricType : std::uint8_t { kCounter, kGauge, kSummary, kUntyped, kHistogram };

// What the formats and the gather checks call a type, and how a sample of it is carried.
struct MetricTypeInfo {
  MetricType type;
  std::string_view text_name;   // in the text format's TYPE line
  std::string_view proto_name;  // the protobuf enum value's name
  std::string_view should_be;   // the end of a gather error for a sample of another type
  bool single_value;            // a sample is one number; a summary or histogram is not here
  // The Metric message's field that carries the value, by name and number. A family without
  // single values goes out with its samples as untyped.
  std::string_view value_field;
  int value_field_number;
};

// One row per MetricType, in its order.
inline constexpr std::array<MetricTypeInfo, 5> kMetricTypes = {{
    {MetricType::kCounter, "counter", "COUNTER", "should be a Counter", true, "counter", 3},
    {MetricType::kGauge, "gauge", "GAUGE", "should be a Gauge", true, "gauge", 2},
    {MetricType::kSummary, "summary", "SUMMARY", "should be a Summary", false, "untyped", 5},
    {MetricType::kUntyped, "untyped", "UNTYPED", "should be Untyped", true, "untyped", 5},
    {MetricType::kHistogram, "histogram", "HISTOGRAM", "should be a Histogram", false, "untyped",
     5},
}};
static_assert(
    [] {
      for (std::size_t i = 0; i < kMetricTypes.size(); ++i) {
        if (static_cast<std::size_t>(kMetricTypes[i].type) != i) return false;
      }
      return true;
    }(),
    "kMetricTypes: a row out of MetricType's order");

constexpr const MetricTypeInfo& TypeInfo(MetricType type) {
  return kMetricTypes[static_cast<std::size_t>(type)];
}

// A metric family's description: name, help text and the names of its variable labels.
struct Desc {
  std::string fq_name;
  std::string help;
  std::vector<std::string> variable_labels;
};

// A finished sample as a collector hands it to the gatherer.
struct Metric {
  std::shared_ptr<const Desc> desc;
  MetricType type = MetricType::kUntyped;
  std::vector<LabelPair> labels;  // in the descriptor's label order
  double value = 0;
};

// Checks what a scraper relies on in a descriptor: a valid metric name and distinct, valid label
// names. Errors:
//   "%q is not a valid metric name"
//   "%q is not a valid label name for metric %q"
//   "duplicate label names in constant and variable labels for metric %q"
Result<void> CheckDesc(const Desc& desc);

// A descriptor that passed CheckDesc.
Result<std::shared_ptr<const Desc>> NewDesc(std::string fq_name, std::string help,
                                            std::vector<std::string> variable_labels);

// Checks the label values of a constant sample of `desc`, in its label order. Errors:
//   "inconsistent label cardinality: expected %d label values but got %d in %#v"
//   "label value %q is not valid UTF-8"
Result<void> CheckConstValues(const Desc& desc, std::span<const std::string_view> values);

// Gathered output: samples with label pairs sorted by name, families sorted by name.
struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kUntyped;
  Samples samples;
};

}  // namespace brannock::prom
