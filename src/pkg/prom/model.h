#pragma once

// The Prometheus data model as collectors produce it and encoders consume it: plain data.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/prom/samples.h"
#include "pkg/utils/error.h"

namespace brannock::prom {

enum class MetricType : std::uint8_t { kCounter, kGauge, kSummary, kUntyped, kHistogram };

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
