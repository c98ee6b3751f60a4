#include "internal/metrics/service_list_decoder.h"

#include <iterator>
#include <utility>

#include "pkg/units/timestamp.h"

namespace brannock::metrics {
namespace {

using Event = ListValue::Event;

enum Member : std::size_t {
  kSpec,
  kName,
  kTaskTemplate,
  kContainerSpec,
  kImage,
  kMode,
  kReplicated,
  kReplicas,
  // The health schema's members from here on.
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
  kLabels,
  kFirstLabel,  // one member per allow-listed label key follows
};

constexpr ListMember kMembers[] = {
    {"Spec", JsonKind::kObject},
    {"Spec.Name", JsonKind::kString},
    {"Spec.TaskTemplate", JsonKind::kObject},
    {"Spec.TaskTemplate.ContainerSpec", JsonKind::kObject},
    {"Spec.TaskTemplate.ContainerSpec.Image", JsonKind::kString},
    {"Spec.Mode", JsonKind::kObject},
    {"Spec.Mode.Replicated", JsonKind::kObject},
    {"Spec.Mode.Replicated.Replicas", JsonKind::kUint64},
    {"ID", JsonKind::kString},
    {"CreatedAt", JsonKind::kString},
    {"UpdatedAt", JsonKind::kString},
    {"Spec.Mode.Global", JsonKind::kObject},
    {"Spec.Mode.ReplicatedJob", JsonKind::kObject},
    {"Spec.Mode.GlobalJob", JsonKind::kObject},
    {"ServiceStatus", JsonKind::kObject},
    {"ServiceStatus.RunningTasks", JsonKind::kUint64},
    {"ServiceStatus.DesiredTasks", JsonKind::kUint64},
    {"ServiceStatus.CompletedTasks", JsonKind::kUint64},
    {"UpdateStatus", JsonKind::kObject},
    {"UpdateStatus.State", JsonKind::kString},
    {"UpdateStatus.StartedAt", JsonKind::kString},
    {"UpdateStatus.CompletedAt", JsonKind::kString},
    {"UpdateStatus.Message", JsonKind::kString},
    {"Spec.Labels", JsonKind::kObject},
};
static_assert(std::size(kMembers) == kFirstLabel);

constexpr ListSchema kSchema{
    .list = "service list", .element = "service", .members = std::span(kMembers, kID)};

// A time member: a time the engine never set (Go's zero time) or cannot be read is absent.
void SetTime(std::optional<double>& field, const ListValue& value) {
  if (value.event != Event::kString) return;
  field = units::ParseTimestamp(value.text);
  if (field && *field <= units::kGoZeroTime) field.reset();
}

// A mode member: an object selects the mode, null clears it when it was the one selected.
void SetMode(ServiceHealth& health, ServiceMode mode, const ListValue& value) {
  if (value.event == Event::kObject) {
    health.mode = mode;
  } else if (health.mode == mode) {
    health.mode = ServiceMode::kUnknown;
  }
}

// The health part of a service read with the health schema, made at its first member.
ServiceHealth& Health(SwarmService& service) {
  if (!service.health) service.health = std::make_shared<ServiceHealth>();
  return *service.health;
}

// The health schema's members, as ApplyService below.
void ApplyHealth(ServiceHealth& health, std::size_t member, ListValue& value) {
  const bool number = value.event == Event::kUint64;
  switch (member) {
    case kID:
      SetText(health.id, value);
      break;
    case kCreatedAt:
      SetTime(health.createdAt, value);
      break;
    case kUpdatedAt:
      SetTime(health.updatedAt, value);
      break;
    case kGlobal:
      SetMode(health, ServiceMode::kGlobal, value);
      break;
    case kReplicatedJob:
      SetMode(health, ServiceMode::kReplicatedJob, value);
      break;
    case kGlobalJob:
      SetMode(health, ServiceMode::kGlobalJob, value);
      break;
    case kServiceStatus:
      SetPresent(health.tasks, value);
      break;
    case kRunningTasks:
      if (number) health.tasks->running = value.number;
      break;
    case kDesiredTasks:
      if (number) health.tasks->desired = value.number;
      break;
    case kCompletedTasks:
      if (number) health.tasks->completed = value.number;
      break;
    case kUpdateStatus:
      SetPresent(health.update, value);
      break;
    case kUpdateState:
      SetText(health.update->state, value);
      break;
    case kUpdateStartedAt:
      SetTime(health.update->startedAt, value);
      break;
    case kUpdateCompletedAt:
      SetTime(health.update->completedAt, value);
      break;
    case kUpdateMessage:
      SetText(health.update->message, value);
      break;
    case kLabels:
      if (value.event == Event::kNull) health.labels.clear();
      break;
    default:
      if (member >= kFirstLabel && value.event == Event::kString) {
        const std::size_t label = member - kFirstLabel;
        if (health.labels.size() <= label) health.labels.resize(label + 1);
        SetText(health.labels[label], value);
      }
      break;
  }
}

// As Go decodes into the engine's types: null leaves a plain field as it was and clears a
// pointer; an object met for a pointer field allocates it.
void ApplyService(SwarmService& service, std::size_t member, ListValue& value) {
  switch (member) {
    case kName:
      SetText(service.name, value);
      break;
    case kContainerSpec:
      SetPresent(service.containerImage, value);
      break;
    case kImage:
      if (value.event == Event::kString) service.containerImage = std::move(value.text);
      break;
    case kReplicated:
      service.replicated = value.event == Event::kObject;
      if (!service.replicated) service.replicas.reset();
      break;
    case kReplicas:
      if (value.event == Event::kNull) {
        service.replicas.reset();
      } else {
        service.replicas = value.number;
      }
      break;
    default:
      if (member >= kID) ApplyHealth(Health(service), member, value);
      break;  // otherwise a container on the way
  }
}

}  // namespace

HealthServiceSchema::HealthServiceSchema(std::vector<std::string> label_keys)
    : label_keys_(std::move(label_keys)), members_(std::begin(kMembers), std::end(kMembers)) {
  for (const std::string& key : label_keys_) {
    members_.push_back({.path = "Spec.Labels", .kind = JsonKind::kString, .key = key});
  }
  schema_ = ListSchema{.list = "service list", .element = "service", .members = members_};
}

ServiceListDecoder::ServiceListDecoder() : ListDecoder<SwarmService>(kSchema, &ApplyService) {}

ServiceListDecoder::ServiceListDecoder(const HealthServiceSchema& health)
    : ListDecoder<SwarmService>(health.schema(), &ApplyService) {}

}  // namespace brannock::metrics
