#include "internal/metrics/collector.h"

#include <vector>

namespace brannock::metrics {

bool ListNeeds::Reads(EngineList list) const {
  switch (list) {
    case EngineList::kServices:
      return !serviceFields.empty() || serviceLabels || serviceStatus;
    case EngineList::kTasks:
      return !taskFields.empty();
    case EngineList::kNodes:
      return nodes;
  }
  return false;
}

const ServiceHealth& HealthOf(const SwarmService& service) {
  static const ServiceHealth kNothing;
  return service.health ? *service.health : kNothing;
}

bool IsJob(ServiceMode mode) {
  return mode == ServiceMode::kReplicatedJob || mode == ServiceMode::kGlobalJob;
}

void CollectOneOf(prom::Sink& sink, const baseMetrics& family,
                  std::span<const std::string_view> place, std::span<const std::string_view> known,
                  std::string_view current) {
  std::vector<std::string_view> values(place.begin(), place.end());
  values.emplace_back();
  bool listed = false;
  for (const std::string_view value : known) {
    values.back() = value;
    listed = listed || value == current;
    family.collect(sink, value == current ? 1 : 0, values);
  }
  if (!listed && !current.empty()) {
    values.back() = current;
    family.collect(sink, 1, values);
  }
}

}  // namespace brannock::metrics
