/*
 * Holds what the collectors share: the test of which lists a collector depends on, the samples for
 * engine request outcomes, and helpers for reading services and writing states. A state is written
 * as a group of samples, one per possible value, so a change moves the 1 from one series to
 * another.
 */
#include "internal/metrics/collector.h"

#include <vector>

namespace brannock::metrics {

bool ListNeeds::Reads(EngineCall list) const {
  switch (list) {
    case EngineCall::kServices:
      return !serviceFields.empty() || serviceLabels || serviceStatus;
    case EngineCall::kTasks:
      return !taskFields.empty();
    case EngineCall::kNodes:
      return nodes;
    // The leader check is not a list, so no collector's Emit depends on it.
    case EngineCall::kLeader:
      break;
  }
  return false;
}

RequestFamilies::RequestFamilies()
    : success(NewBaseMetrics("exporter_engine_request_success",
                             "Whether this scrape's request to the Docker Engine succeeded",
                             {"call"})),
      duration(NewBaseMetrics("exporter_engine_request_duration_seconds",
                              "Duration of this scrape's request to the Docker Engine", {"call"})),
      failures(NewBaseMetrics("exporter_engine_request_failures_total",
                              "Failed requests to the Docker Engine since start, by reason",
                              {"call", "reason"}, prom::MetricType::kCounter)) {}

// An index past the end gives kNoServiceSlot, which also covers the empty span of a scrape without
// a task list.
std::uint32_t SlotOf(const ScrapeLists& lists, std::size_t i) {
  return i < lists.serviceSlots.size() ? lists.serviceSlots[i] : kNoServiceSlot;
}

void RequestFamilies::Collect(prom::Sink& sink, const RequestOutcome& request) const {
  const std::string_view call[] = {kEngineCallNames[static_cast<std::size_t>(request.list)]};
  success.collect(sink, request.success ? 1 : 0, call);
  duration.collect(sink, request.seconds, call);
  for (std::size_t reason = 0; reason < kFailureReasons; ++reason) {
    failures.collect(sink, static_cast<double>(request.failures[reason]),
                     {call[0], kFailureReasonNames[reason]});
  }
}

const ServiceHealth& HealthOf(const SwarmService& service) {
  // Static because the function returns a reference: a local object would be gone before the
  // caller reads it.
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
  // Adds a last slot for the state value, which each sample below overwrites; the family's last
  // label must therefore be the state.
  values.emplace_back();
  bool listed = false;
  for (const std::string_view value : known) {
    values.back() = value;
    listed = listed || value == current;
    family.collect(sink, value == current ? 1 : 0, values);
  }
  // With known values active, pause and drain, current "pause" gives 0, 1, 0. Current "other"
  // gives three zeros and then its own sample with 1. An empty current gives the three zeros
  // alone.
  if (!listed && !current.empty()) {
    values.back() = current;
    family.collect(sink, 1, values);
  }
}

}  // namespace brannock::metrics
