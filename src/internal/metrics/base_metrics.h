#pragma once

// How every metric source of the program makes its samples: a family's label names and
// descriptor, and the constant gauge sample made from them.

#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/prom/collector.h"
#include "pkg/prom/model.h"

namespace brannock::metrics {

// One metric family's fixed description. Made at start-up, shared read-only by all scrapes.
struct baseMetrics {
  std::vector<std::string> labels;
  std::shared_ptr<const prom::Desc> desc;
  prom::MetricType type = prom::MetricType::kGauge;

  // Puts one constant sample of `desc` and `type` into `sink`. A sample that cannot be made (label
  // count differs from `labels`, a value that is not UTF-8) is a fault of the source: it throws
  // std::runtime_error with the construction error's text, and nothing reaches the sink.
  void collect(prom::Sink& sink, double value,
               std::span<const std::string_view> label_values) const;
  void collect(prom::Sink& sink, double value,
               std::initializer_list<std::string_view> label_values) const {
    collect(sink, value, std::span(label_values.begin(), label_values.size()));
  }
};

// `name` and `help` with `labels` as the variable labels, no constant labels.
baseMetrics NewBaseMetrics(std::string name, std::string help, std::vector<std::string> labels,
                           prom::MetricType type = prom::MetricType::kGauge);

// swarm_service_desired_replicas{service_name}
struct replicaCount {
  baseMetrics base;
  void Collect(prom::Sink& sink, double value,
               std::span<const std::string_view> label_values) const {
    base.collect(sink, value, label_values);
  }
};

// swarm_service_info{service_name, image}
struct imageVersion {
  baseMetrics base;
  void Collect(prom::Sink& sink, double value,
               std::span<const std::string_view> label_values) const {
    base.collect(sink, value, label_values);
  }
};

replicaCount NewReplicaCount();
imageVersion NewImageVersion();

}  // namespace brannock::metrics
