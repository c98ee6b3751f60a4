#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/metrics/list_decoder.h"
#include "internal/metrics/swarm_service.h"

namespace brannock::metrics {

// The members of a service object the program can read, each filling a field of SwarmService.
// The default families read the first eight (kSpec to kReplicas); collectors name the others they
// need. An object member (kSpec, kMode...) is read whenever one of its children is.
enum class ServiceField : std::uint16_t {
  kSpec,
  kName,
  kTaskTemplate,
  kContainerSpec,
  kImage,
  kMode,
  kReplicated,
  kReplicas,
  kID,
  kCreatedAt,
  kUpdatedAt,
  kGlobal,
  kReplicatedJob,
  kGlobalJob,
  kServiceStatus,
  kRunningTasks,
  kDesiredTasks,
  kCompletedTasks,
  kUpdateStatus,
  kUpdateState,
  kUpdateStartedAt,
  kUpdateCompletedAt,
  kUpdateMessage,
  kLabels,         // Spec.Labels, the object the allow-listed label values are read from
  kMaxConcurrent,  // Spec.Mode.ReplicatedJob.MaxConcurrent
  kJobStatus,
  kJobIteration,       // JobStatus.JobIteration
  kJobIterationIndex,  // JobStatus.JobIteration.Index
};

// Every ServiceField, for a schema that reads all of a service the program knows.
std::vector<ServiceField> AllServiceFields();

// What is read of each service beyond the default families' members: the fields the enabled
// collectors name and the values of the allow-listed labels (ServiceHealth::labels, in the order
// of `label_keys`). Made once at set-up.
class ServiceSchema {
 public:
  ServiceSchema(std::span<const ServiceField> fields, std::vector<std::string> label_keys);

  const ListSchema& schema() const { return selected_.schema(); }

 private:
  SelectedSchema selected_;
};

// Decodes the engine's service list into SwarmServices while its bytes arrive: the name, image
// and replicas only, or everything `schema` names.
class ServiceListDecoder : public ListDecoder<SwarmService> {
 public:
  ServiceListDecoder();
  explicit ServiceListDecoder(const ServiceSchema& schema);
};

}  // namespace brannock::metrics
