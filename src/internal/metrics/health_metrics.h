#pragma once

// The families of the swarm health collectors and how each is made from the engine's lists.
// Every text the engine gives arrives here as valid UTF-8 (the list decoder repairs it), so no
// sample made here can be refused.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/metrics/base_metrics.h"
#include "internal/metrics/swarm_service.h"
#include "internal/metrics/swarm_task_node.h"

namespace brannock::metrics {

// A service label key of the allow-list and the label name it is shown under.
struct LabelName {
  std::string key;
  std::string name;
  friend bool operator==(const LabelName&, const LabelName&) = default;
};

// The outcome of one engine request of a scrape, for the exporter collector.
struct RequestOutcome {
  std::string_view call;  // "services", "tasks", "nodes"
  bool success = false;
  double seconds = 0;
  std::uint64_t failures = 0;  // failed requests of this call since start
};

// Made once at set-up; shared read-only by all scrapes.
struct HealthFamilies {
  explicit HealthFamilies(std::span<const LabelName> labels);

  baseMetrics runningTasks, desiredTasks, completedTasks;               // service_status
  baseMetrics updateState, updateStarted, updateCompleted, updateInfo;  // service_update
  baseMetrics mode, created, updated, labels;                           // service_meta
  baseMetrics tasks;                                                    // tasks
  baseMetrics nodeInfo, nodeAvailability, nodeState, nodeReachability,  // nodes
      nodeLeader, nodeCpus, nodeMemory;
  baseMetrics requestSuccess, requestDuration, requestFailures;  // exporter
};

void CollectServiceStatus(prom::Sink& sink, const HealthFamilies& f,
                          std::span<const SwarmService> services);
void CollectServiceUpdates(prom::Sink& sink, const HealthFamilies& f,
                           std::span<const SwarmService> services);
// `label_count`: the number of allow-listed labels, each service's label values in their order.
void CollectServiceMeta(prom::Sink& sink, const HealthFamilies& f,
                        std::span<const SwarmService> services, std::size_t label_count);
// The tasks of the listed services only: those of a service removed since are left out.
void CollectTasks(prom::Sink& sink, const HealthFamilies& f, std::span<const SwarmService> services,
                  const TaskCounts& counts);
void CollectNodes(prom::Sink& sink, const HealthFamilies& f, std::span<const SwarmNode> nodes);
void CollectRequests(prom::Sink& sink, const HealthFamilies& f,
                     std::span<const RequestOutcome> requests);

}  // namespace brannock::metrics
