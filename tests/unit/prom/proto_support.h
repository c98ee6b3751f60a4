#pragma once

// The libprotobuf messages of gathered families, for checking the hand-written encoders against
// libprotobuf (tests) and for timing them against it (benchmarks).

#include <string>
#include <vector>

#include "metrics.pb.h"
#include "pkg/prom/model.h"

namespace brannock::prom {

namespace pb = io::prometheus::client;

// The families as libprotobuf builds the same messages.
inline std::vector<pb::MetricFamily> ToMessages(const std::vector<MetricFamily>& families) {
  std::vector<pb::MetricFamily> messages;
  for (const MetricFamily& f : families) {
    pb::MetricFamily& m = messages.emplace_back();
    m.set_name(f.name);
    m.set_help(f.help);
    m.set_type(static_cast<pb::MetricType>(f.type));
    for (const SampleRef s : f.samples) {
      pb::Metric* metric = m.add_metric();
      for (std::size_t i = 0; i < s.size(); ++i) {
        pb::LabelPair* pair = metric->add_label();
        pair->set_name(std::string(s.label_name(i)));
        pair->set_value(std::string(s.label_value(i)));
      }
      // Summaries and histograms carry no single value in this model: they go out as untyped.
      if (f.type == MetricType::kCounter) {
        metric->mutable_counter()->set_value(s.value());
      } else if (f.type == MetricType::kGauge) {
        metric->mutable_gauge()->set_value(s.value());
      } else {
        metric->mutable_untyped()->set_value(s.value());
      }
    }
  }
  return messages;
}

}  // namespace brannock::prom
