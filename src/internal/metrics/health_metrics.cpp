/*
 * Turns the decoded lists of services, tasks and nodes, and the outcomes of the requests for them,
 * into metric samples. HealthFamilies holds the name, help text and label names of the families;
 * the Collect functions read it together with one scrape's data, write to the sink and keep
 * nothing between calls. Label values go by position, so they must follow the order of the names
 * given in the constructor. Where a service has no task counts, update or timestamps, the matching
 * samples are left out, whereas CollectTasks writes a zero when no task is running.
 */
#include "internal/metrics/health_metrics.h"

#include <array>

namespace brannock::metrics {
namespace {

using Labels = std::vector<std::string>;

// CollectOneOf writes these in this order for a service that has an update. A state missing here
// still shows while it is current, but has no 0 sample at other times.
constexpr std::string_view kUpdateStates[] = {
    "updating", "paused", "completed", "rollback_started", "rollback_paused", "rollback_completed"};
constexpr std::string_view kAvailabilities[] = {"active", "pause", "drain"};
constexpr std::string_view kNodeStates[] = {"unknown", "down", "ready", "disconnected"};
constexpr std::string_view kReachabilities[] = {"unknown", "unreachable", "reachable"};

// An unknown mode leaves the switch and yields an empty view, which CollectServiceMeta takes as no
// sample. The other results view string literals, so they stay valid after the call.
std::string_view ModeName(ServiceMode mode) {
  switch (mode) {
    case ServiceMode::kReplicated:
      return "replicated";
    case ServiceMode::kGlobal:
      return "global";
    case ServiceMode::kReplicatedJob:
      return "replicated-job";
    case ServiceMode::kGlobalJob:
      return "global-job";
    case ServiceMode::kUnknown:
      break;
  }
  return {};
}

// A service's health part; a service the list gave nothing of it for has an empty one.
const ServiceHealth& HealthOf(const SwarmService& service) {
  // Static because a reference to it is returned: an ordinary local would be gone before the
  // caller reads it.
  static const ServiceHealth kNothing;
  return service.health ? *service.health : kNothing;
}

bool IsJob(ServiceMode mode) {
  return mode == ServiceMode::kReplicatedJob || mode == ServiceMode::kGlobalJob;
}

// One sample per value of `known`: 1 for `current`, 0 for the others; a current value outside
// `known` gets a sample of its own with 1. `values` holds the other labels' values, and its last
// element is the place of the value's label.
template <std::size_t N>
void CollectOneOf(prom::Sink& sink, const baseMetrics& family,
                  std::array<std::string_view, N> values, std::span<const std::string_view> known,
                  std::string_view current) {
  // For node state "ready" the loop writes unknown 0, down 0, ready 1 and disconnected 0. For a
  // state "lost" it writes four zeros, and the step after it adds "lost" with 1.
  bool listed = false;
  for (const std::string_view value : known) {
    values.back() = value;
    listed = listed || value == current;
    family.collect(sink, value == current ? 1 : 0, values);
  }
  // An empty `current` leaves just the zeros, since a sample with an empty label value would name
  // no state.
  if (!listed && !current.empty()) {
    values.back() = current;
    family.collect(sink, 1, values);
  }
}

}  // namespace

HealthFamilies::HealthFamilies(std::span<const LabelName> label_names)
    : runningTasks(NewBaseMetrics("swarm_service_running_tasks",
                                  "Number of running tasks of this service", {"service_name"})),
      desiredTasks(NewBaseMetrics("swarm_service_desired_tasks",
                                  "Number of tasks this service should run", {"service_name"})),
      completedTasks(NewBaseMetrics("swarm_service_completed_tasks",
                                    "Number of completed tasks of this job service",
                                    {"service_name"})),
      updateState(
          NewBaseMetrics("swarm_service_update_state",
                         "State of the latest update of this service, 1 for the current one",
                         {"service_name", "state"})),
      updateStarted(NewBaseMetrics("swarm_service_update_started_timestamp_seconds",
                                   "When the latest update of this service started",
                                   {"service_name"})),
      updateCompleted(NewBaseMetrics("swarm_service_update_completed_timestamp_seconds",
                                     "When the latest update of this service ended",
                                     {"service_name"})),
      updateInfo(NewBaseMetrics("swarm_service_update_info",
                                "Message of the latest update of this service",
                                {"service_name", "message"})),
      mode(NewBaseMetrics("swarm_service_mode", "Scheduling mode of this service",
                          {"service_name", "mode"})),
      created(NewBaseMetrics("swarm_service_created_timestamp_seconds",
                             "When this service was created", {"service_name"})),
      updated(NewBaseMetrics("swarm_service_updated_timestamp_seconds",
                             "When this service was last changed", {"service_name"})),
      labels([&] {
        // The allow-list is known only at run time, so the names are put together here:
        // service_name first, then the allowed labels in their order. CollectServiceMeta fills its
        // values in the same order.
        Labels names{"service_name"};
        for (const LabelName& label : label_names) names.push_back(label.name);
        return NewBaseMetrics("swarm_service_labels", "Allow-listed labels of this service",
                              std::move(names));
      }()),
      tasks(NewBaseMetrics("swarm_service_tasks",
                           "Number of tasks of this service the orchestrator wants running, by "
                           "observed state",
                           {"service_name", "state"})),
      nodeInfo(
          NewBaseMetrics("swarm_node_info", "Information about each node",
                         {"node_id", "hostname", "role", "engine_version", "os", "architecture"})),
      nodeAvailability(NewBaseMetrics("swarm_node_availability",
                                      "Availability of this node, 1 for the current one",
                                      {"node_id", "hostname", "availability"})),
      nodeState(NewBaseMetrics("swarm_node_state", "State of this node, 1 for the current one",
                               {"node_id", "hostname", "state"})),
      nodeReachability(NewBaseMetrics("swarm_node_manager_reachability",
                                      "Reachability of this manager, 1 for the current one",
                                      {"node_id", "hostname", "reachability"})),
      nodeLeader(NewBaseMetrics("swarm_node_leader", "Whether this manager leads the swarm",
                                {"node_id", "hostname"})),
      nodeCpus(NewBaseMetrics("swarm_node_cpus", "CPUs of this node", {"node_id", "hostname"})),
      nodeMemory(NewBaseMetrics("swarm_node_memory_bytes", "Memory of this node in bytes",
                                {"node_id", "hostname"})),
      requestSuccess(NewBaseMetrics("exporter_engine_request_success",
                                    "Whether this scrape's request to the Docker Engine succeeded",
                                    {"call"})),
      requestDuration(NewBaseMetrics("exporter_engine_request_duration_seconds",
                                     "Duration of this scrape's request to the Docker Engine",
                                     {"call"})),
      requestFailures(NewBaseMetrics("exporter_engine_request_failures_total",
                                     "Failed requests to the Docker Engine since start", {"call"},
                                     prom::MetricType::kCounter)) {}

void CollectServiceStatus(prom::Sink& sink, const HealthFamilies& f,
                          std::span<const SwarmService> services) {
  for (const SwarmService& service : services) {
    const std::optional<ServiceTaskCounts>& tasks = HealthOf(service).tasks;
    // Without counts nothing is written, as a 0 would claim that the service runs no tasks.
    if (!tasks) continue;
    const std::string_view name[] = {service.name};
    f.runningTasks.collect(sink, static_cast<double>(tasks->running), name);
    f.desiredTasks.collect(sink, static_cast<double>(tasks->desired), name);
    // Other modes count nothing here: only a job's tasks complete.
    if (IsJob(service.Mode())) {
      f.completedTasks.collect(sink, static_cast<double>(tasks->completed), name);
    }
  }
}

void CollectServiceUpdates(prom::Sink& sink, const HealthFamilies& f,
                           std::span<const SwarmService> services) {
  for (const SwarmService& service : services) {
    const std::optional<ServiceUpdate>& updated = HealthOf(service).update;
    if (!updated || updated->state.empty()) continue;  // never updated
    const ServiceUpdate& update = *updated;
    // The array has two places but is given one value; CollectOneOf puts the state in the second.
    CollectOneOf(sink, f.updateState, std::array<std::string_view, 2>{service.name}, kUpdateStates,
                 update.state);
    const std::string_view name[] = {service.name};
    // The two times are tested separately, so an update with a start and no end gives just the
    // started sample. A 0 in place of the missing one would read as 1970.
    if (update.startedAt) f.updateStarted.collect(sink, *update.startedAt, name);
    if (update.completedAt) f.updateCompleted.collect(sink, *update.completedAt, name);
    // The text travels in the label and the value is a constant 1, so a changed message makes a
    // new series.
    if (!update.message.empty()) f.updateInfo.collect(sink, 1, {service.name, update.message});
  }
}

// `label_count` must equal the number of label names HealthFamilies was built with, or the values
// no longer match the names of the labels family.
void CollectServiceMeta(prom::Sink& sink, const HealthFamilies& f,
                        std::span<const SwarmService> services, std::size_t label_count) {
  // One buffer serves all the services. Its views point into the service being written, so they
  // are of use only while `services` lives.
  std::vector<std::string_view> values(1 + label_count);
  for (const SwarmService& service : services) {
    const ServiceHealth& health = HealthOf(service);
    const std::string_view name[] = {service.name};
    if (const std::string_view mode = ModeName(service.Mode()); !mode.empty()) {
      f.mode.collect(sink, 1, {service.name, mode});
    }
    if (health.createdAt) f.created.collect(sink, *health.createdAt, name);
    if (health.updatedAt) f.updated.collect(sink, *health.updatedAt, name);
    values[0] = service.name;
    for (std::size_t i = 0; i < label_count; ++i) {
      // Every slot is set again for each service, so no value of the one before stays behind. With
      // a label_count of 3 and one value held, the slots are the name, that value, "" and "".
      values[1 + i] = i < health.labels.size() ? std::string_view(health.labels[i]) : "";
    }
    f.labels.collect(sink, 1, values);
  }
}

void CollectTasks(prom::Sink& sink, const HealthFamilies& f, std::span<const SwarmService> services,
                  const TaskCounts& counts) {
  for (const SwarmService& service : services) {
    const std::vector<TaskCounts::State>* states = counts.Of(HealthOf(service).id);
    // Remembers whether a running sample was written, even one with a count of 0, so that the same
    // series is not written twice.
    bool running = false;
    if (states != nullptr) {
      for (const TaskCounts::State& state : *states) {
        running = running || state.name == "running";
        f.tasks.collect(sink, static_cast<double>(state.count), {service.name, state.name});
      }
    }
    // A service with 2 failed tasks and no others gives failed 2 and running 0; one without counts
    // gives just running 0. The running series thus stays present when the last such task ends,
    // and a query sees 0 instead of a gap.
    if (!running) f.tasks.collect(sink, 0, {service.name, "running"});
  }
}

void CollectNodes(prom::Sink& sink, const HealthFamilies& f, std::span<const SwarmNode> nodes) {
  for (const SwarmNode& node : nodes) {
    f.nodeInfo.collect(
        sink, 1,
        {node.id, node.hostname, node.role, node.engineVersion, node.os, node.architecture});
    // The third place stays empty for the value CollectOneOf fills in. It works on its own copy,
    // so the same array serves all three families.
    const std::array<std::string_view, 3> place{node.id, node.hostname};
    CollectOneOf(sink, f.nodeAvailability, place, kAvailabilities, node.availability);
    CollectOneOf(sink, f.nodeState, place, kNodeStates, node.state);
    const std::string_view id[] = {node.id, node.hostname};
    // A node without a manager part gets neither series, so a leader value of 0 means a manager
    // that does not lead, not a worker.
    if (node.manager) {
      CollectOneOf(sink, f.nodeReachability, place, kReachabilities, node.manager->reachability);
      f.nodeLeader.collect(sink, node.manager->leader ? 1 : 0, id);
    }
    // The list gives billionths of a CPU: 2500000000 becomes 2.5.
    f.nodeCpus.collect(sink, static_cast<double>(node.nanoCPUs) / 1e9, id);
    f.nodeMemory.collect(sink, static_cast<double>(node.memoryBytes), id);
  }
}

void CollectRequests(prom::Sink& sink, const HealthFamilies& f,
                     std::span<const RequestOutcome> requests) {
  for (const RequestOutcome& request : requests) {
    const std::string_view call[] = {request.call};
    // A failed request gives all three samples too: success is 0, and the duration tells how long
    // it took to fail.
    f.requestSuccess.collect(sink, request.success ? 1 : 0, call);
    f.requestDuration.collect(sink, request.seconds, call);
    // The total since start is passed in with the outcome, not added up here, so it must not be
    // reset between scrapes.
    f.requestFailures.collect(sink, static_cast<double>(request.failures), call);
  }
}

}  // namespace brannock::metrics
