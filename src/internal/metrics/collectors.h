#pragma once

// The opt-in collectors: families beyond the default ones, each switched on by its name in the
// configuration file's `collectors` list, and what they need from every scrape.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/metrics/health_metrics.h"
#include "internal/metrics/service_list_decoder.h"

namespace brannock::metrics {

enum class Collector : std::uint8_t {
  kServiceStatus,  // running, desired and completed tasks of each service
  kServiceUpdate,  // rolling update state, its times and message
  kServiceMeta,    // mode, creation and update times, allow-listed labels
  kTasks,          // tasks by observed state
  kNodes,          // nodes: role, availability, state, manager status, resources
  kExporter,       // the outcome and duration of each engine request
};

// The names of the collectors in the configuration file, in Collector's order.
inline constexpr std::string_view kCollectorNames[] = {
    "service_status", "service_update", "service_meta", "tasks", "nodes", "exporter"};

class CollectorSet {
 public:
  bool has(Collector c) const { return (bits_ >> static_cast<unsigned>(c)) & 1u; }
  void add(Collector c) { bits_ |= 1u << static_cast<unsigned>(c); }
  bool empty() const { return bits_ == 0; }

 private:
  unsigned bits_ = 0;
};

// The collectors `names` enable, and the names that name no collector, in their order.
struct ParsedCollectors {
  CollectorSet set;
  std::vector<std::string> unknown;
};
ParsedCollectors ParseCollectors(std::span<const std::string> names);

// The Prometheus label names of service label keys, made as kube-state-metrics makes them:
// "label_" and the key with every character outside [a-zA-Z0-9_] replaced by "_"
// ("com.docker.stack.namespace" becomes "label_com_docker_stack_namespace"). Keys are taken in
// sorted order, empty and repeated ones left out; a key whose name an earlier key took gets the
// name with "_conflict1", "_conflict2"... appended, so the outcome never depends on the order of
// the list.
std::vector<LabelName> ServiceLabelNames(std::span<const std::string> keys);

// What the enabled collectors need from every scrape. Made once at set-up.
struct ScrapePlan {
  CollectorSet collectors;
  std::vector<LabelName> labels;  // service_meta's label names, ServiceLabelNames' order
  // The members of the service list that the enabled collectors read; null when only the
  // default families need the list.
  std::unique_ptr<HealthServiceSchema> serviceSchema;
  std::unique_ptr<HealthFamilies> families;  // null without any collector
};

// Makes the process-wide plan from the configuration file's `collectors` and `service_labels`.
// Logs each unknown collector name at error level and each label name conflict at warn level;
// never fails. Set-up only: scrapes read the plan without a lock.
void EnableCollectors(std::span<const std::string> names,
                      std::span<const std::string> service_labels);

// The process-wide plan: empty (no collector) until EnableCollectors.
const ScrapePlan& CurrentScrapePlan();

}  // namespace brannock::metrics
