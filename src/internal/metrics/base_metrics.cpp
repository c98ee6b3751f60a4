/*
 * Builds metric family descriptions and turns a value with its label values into one sample in a
 * sink. The descriptor is made once and shared by pointer, so later samples reuse it. A sample the
 * sink refuses becomes an exception.
 */
#include "internal/metrics/base_metrics.h"

#include <stdexcept>
#include <utility>

namespace brannock::metrics {

void baseMetrics::collect(prom::Sink& sink, double value,
                          std::span<const std::string_view> label_values) const {
  auto put = sink.PutConst(desc, type, value, label_values);
  if (!put) throw std::runtime_error(put.error().message());
}

baseMetrics NewBaseMetrics(std::string name, std::string help, std::vector<std::string> labels,
                           prom::MetricType type) {
  // The names are copied here because the return below moves `labels` into the struct; moving them
  // here would leave that field empty.
  auto desc = std::make_shared<prom::Desc>(
      prom::Desc{.fq_name = std::move(name), .help = std::move(help), .variable_labels = labels});
  return baseMetrics{.labels = std::move(labels), .desc = std::move(desc), .type = type};
}

replicaCount NewReplicaCount() {
  return replicaCount{NewBaseMetrics("swarm_service_desired_replicas",
                                     "Number of replicas requested for this service",
                                     {"service_name"})};
}

imageVersion NewImageVersion() {
  return imageVersion{NewBaseMetrics("swarm_service_info", "Information about each service",
                                     {"service_name", "image"})};
}

}  // namespace brannock::metrics
