#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brannock::metrics {

// A task whose service has no number in its scrape (see ServiceSlots).
inline constexpr std::uint32_t kNoServiceSlot = ~std::uint32_t{0};

// The part of one engine task object that the program reads; every other member is ignored.
struct SwarmTask {
  std::string serviceID{};     // ServiceID
  std::string desiredState{};  // DesiredState: what the orchestrator wants ("running", "shutdown")
  std::string state{};         // Status.State: what the task is ("pending", "running", "failed")
  std::string id{};            // ID
  // Status.Timestamp: when it entered its state, RFC 3339 text (EngineTime reads it); kept as
  // text, since only the few tasks that ended need it.
  std::string timestamp{};
  std::int64_t exitCode = 0;                    // Status.ContainerStatus.ExitCode
  std::optional<std::uint64_t> jobIteration{};  // JobIteration.Index: a job's task's run
  // Not the engine's: the number its scrape gave serviceID (ServiceSlots), set before the folds.
  std::uint32_t serviceSlot = kNoServiceSlot;

  friend bool operator==(const SwarmTask&, const SwarmTask&) = default;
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
