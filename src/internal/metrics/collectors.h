#pragma once

// The opt-in collectors by name (the configuration file's `collectors` list), and the plan every
// scrape follows: which collectors are on and what they ask of the engine.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/metrics/collector.h"

namespace brannock::metrics {

// One row of the table of collectors: the name the configuration file gives it and how it is made.
struct CollectorEntry {
  std::string_view name;
  std::unique_ptr<SwarmCollector> (*make)(const CollectorOptions& options);
};

// Every collector, in the order their names are listed in messages.
std::span<const CollectorEntry> CollectorTable();

// The entries `names` enable, in the table's order, and the names that name no collector, in
// their order.
struct ParsedCollectors {
  std::vector<const CollectorEntry*> enabled;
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

// What every scrape does, derived once at set-up from the enabled collectors: which lists it
// asks for, with which query and which members, and whose folds and emits it runs.
struct ScrapePlan {
  std::vector<std::unique_ptr<SwarmCollector>> collectors;  // the enabled ones, table order
  std::vector<ListNeeds> needs;                             // each one's, in the same order
  // The service list's members beyond the default families'; null when no collector reads more.
  std::unique_ptr<ServiceSchema> services;
  // The first collector that needs the services' task counts (status=true), for the warning an
  // engine too old for them gets; empty when none does.
  std::string_view serviceStatusBy;
  // The task list is read anyway, so the counts of serviceStatus are made from it.
  bool countsFromTasks = false;
  std::unique_ptr<TaskSchema> tasks;  // null: no task list is asked for
  bool nodes = false;                 // the node list is asked for
  // Only the instance whose engine leads the swarm asks for the lists; every instance checks,
  // and shows the check's outcome and exporter_swarm_leader.
  bool leaderOnly = false;
  std::unique_ptr<RequestFamilies> requests = std::make_unique<RequestFamilies>();

  bool Asks(EngineCall list) const;
};

// Makes the plan for the collectors `names` enables, `service_labels` naming the labels
// service_meta shows, with leader_only as configured. Logs each unknown collector name at error
// level and each label name conflict at warn level; never fails.
std::unique_ptr<ScrapePlan> MakeScrapePlan(std::span<const std::string> names,
                                           std::span<const std::string> service_labels,
                                           bool leader_only = false);

// Sets the process-wide plan (MakeScrapePlan). Set-up only: scrapes read the plan without a lock.
void EnableCollectors(std::span<const std::string> names,
                      std::span<const std::string> service_labels, bool leader_only = false);

// The process-wide plan: no collector until EnableCollectors.
const ScrapePlan& CurrentScrapePlan();

}  // namespace brannock::metrics
