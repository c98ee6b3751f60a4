#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace brannock::metrics {

// The part of one engine task object that the program reads; every other member is ignored.
struct SwarmTask {
  std::string serviceID{};     // ServiceID
  std::string desiredState{};  // DesiredState: what the orchestrator wants ("running", "shutdown")
  std::string state{};         // Status.State: what the task is ("pending", "running", "failed")

  friend bool operator==(const SwarmTask&, const SwarmTask&) = default;
};

// The tasks of each service that the orchestrator still wants, by observed state: what a task
// list comes down to, however long it is.
class TaskCounts {
 public:
  struct State {
    std::string name;
    std::uint64_t count = 0;
    friend bool operator==(const State&, const State&) = default;
  };

  // Counts `task` when its desired state is running, ready (being restarted) or accepted, and it
  // names its service and state.
  void Add(SwarmTask& task);

  // The counts of the service with ID `service_id` in the order its states were first met;
  // nullptr when none of its tasks counts.
  const std::vector<State>* Of(const std::string& service_id) const;

  friend bool operator==(const TaskCounts&, const TaskCounts&) = default;

 private:
  std::unordered_map<std::string, std::vector<State>> by_service_;
};

// A manager's part of a node object (ManagerStatus).
struct SwarmManagerStatus {
  std::string reachability{};  // "unknown", "unreachable" or "reachable"
  bool leader = false;

  friend bool operator==(const SwarmManagerStatus&, const SwarmManagerStatus&) = default;
};

// The part of one engine node object that the program reads.
struct SwarmNode {
  std::string id{};              // ID
  std::string hostname{};        // Description.Hostname
  std::string role{};            // Spec.Role: "worker" or "manager"
  std::string availability{};    // Spec.Availability: "active", "pause" or "drain"
  std::string state{};           // Status.State: "unknown", "down", "ready" or "disconnected"
  std::string engineVersion{};   // Description.Engine.EngineVersion
  std::string os{};              // Description.Platform.OS
  std::string architecture{};    // Description.Platform.Architecture
  std::int64_t nanoCPUs = 0;     // Description.Resources.NanoCPUs
  std::int64_t memoryBytes = 0;  // Description.Resources.MemoryBytes
  std::optional<SwarmManagerStatus> manager{};  // ManagerStatus, on managers only

  friend bool operator==(const SwarmNode&, const SwarmNode&) = default;
};

}  // namespace brannock::metrics
