#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brannock::metrics {

// How a service schedules its tasks: the member of Spec.Mode present.
enum class ServiceMode : std::uint8_t {
  kUnknown,
  kReplicated,
  kGlobal,
  kReplicatedJob,
  kGlobalJob
};

// ServiceStatus, given when the list is asked for with status=true (engine API 1.41 and later).
struct ServiceTaskCounts {
  std::uint64_t running = 0;    // RunningTasks
  std::uint64_t desired = 0;    // DesiredTasks
  std::uint64_t completed = 0;  // CompletedTasks: finished tasks of a job

  friend bool operator==(const ServiceTaskCounts&, const ServiceTaskCounts&) = default;
};

// UpdateStatus: the latest rolling update or rollback of a service.
struct ServiceUpdate {
  std::string state{};                // "updating", "paused", "completed", "rollback_started", ...
  std::string message{};              // why it paused or rolled back, or that it completed
  std::optional<double> startedAt{};  // StartedAt, seconds since the epoch
  std::optional<double> completedAt{};  // CompletedAt

  friend bool operator==(const ServiceUpdate&, const ServiceUpdate&) = default;
};

// What the swarm health collectors read of a service besides what every scrape reads.
struct ServiceHealth {
  std::string id{};  // ID: what the service's tasks name it by
  // Spec.Mode's Global, ReplicatedJob or GlobalJob; Replicated is SwarmService::replicated.
  ServiceMode mode = ServiceMode::kUnknown;
  std::optional<double> createdAt{};  // CreatedAt, seconds since the epoch
  std::optional<double> updatedAt{};  // UpdatedAt
  std::optional<ServiceTaskCounts> tasks{};
  std::optional<ServiceUpdate> update{};
  std::optional<std::uint64_t> maxConcurrent{};  // Spec.Mode.ReplicatedJob.MaxConcurrent
  // JobStatus.JobIteration.Index: the run of a job its current tasks belong to; a job's only.
  std::optional<std::uint64_t> jobIteration{};
  // Spec.Labels' values of the allow-listed keys, in the allow-list's order; empty when the
  // service has none of them (an absent label reads as empty).
  std::vector<std::string> labels{};

  friend bool operator==(const ServiceHealth&, const ServiceHealth&) = default;
};

// The part of one engine service object that the program reads; every other member is ignored.
struct SwarmService {
  std::string name{};  // Spec.Name; empty when absent
  // Spec.TaskTemplate.ContainerSpec.Image: absent without a ContainerSpec, empty when the
  // ContainerSpec has no Image.
  std::optional<std::string> containerImage{};
  bool replicated = false;                  // Spec.Mode.Replicated is present and not null
  std::optional<std::uint64_t> replicas{};  // Spec.Mode.Replicated.Replicas
  // Read only with ServiceListDecoder's health schema, null otherwise: a list read for the
  // default families alone carries a pointer a service, not the whole of it. Set while the list
  // is decoded, shared by copies afterwards.
  std::shared_ptr<ServiceHealth> health{};

  ServiceMode Mode() const {
    if (replicated) return ServiceMode::kReplicated;
    return health ? health->mode : ServiceMode::kUnknown;
  }

  friend bool operator==(const SwarmService& a, const SwarmService& b) {
    const bool same_health =
        a.health == b.health || (a.health && b.health && *a.health == *b.health);
    return a.name == b.name && a.containerImage == b.containerImage &&
           a.replicated == b.replicated && a.replicas == b.replicas && same_health;
  }
};

}  // namespace brannock::metrics
