/*
 * Maps the members of the engine's service objects onto SwarmService, by a table of JSON paths
 * tagged with ServiceField values and a function that stores one decoded value at a time. Tags up
 * to kReplicas fill the service itself; the later ones go through ApplyHealth into its
 * ServiceHealth, with label values taking the tags after the table's last row. A decoder made
 * without a schema reads just the leading rows, while one made from a ServiceSchema adds the
 * chosen fields and label keys. Row order, enum order and the two tag boundaries depend on each
 * other and have to change together.
 */
#include "internal/metrics/service_list_decoder.h"

#include <iterator>
#include <utility>

namespace brannock::metrics {
namespace {

using Event = ListValue::Event;
using F = ServiceField;

constexpr std::uint16_t Tag(ServiceField field) { return static_cast<std::uint16_t>(field); }

// Every row carries its field; TagsFollowRows below keeps the rows in ServiceField's order.
constexpr ListMember kMembers[] = {
    {"Spec", JsonKind::kObject, {}, Tag(F::kSpec)},
    {"Spec.Name", JsonKind::kString, {}, Tag(F::kName)},
    {"Spec.TaskTemplate", JsonKind::kObject, {}, Tag(F::kTaskTemplate)},
    {"Spec.TaskTemplate.ContainerSpec", JsonKind::kObject, {}, Tag(F::kContainerSpec)},
    {"Spec.TaskTemplate.ContainerSpec.Image", JsonKind::kString, {}, Tag(F::kImage)},
    {"Spec.Mode", JsonKind::kObject, {}, Tag(F::kMode)},
    {"Spec.Mode.Replicated", JsonKind::kObject, {}, Tag(F::kReplicated)},
    {"Spec.Mode.Replicated.Replicas", JsonKind::kUint64, {}, Tag(F::kReplicas)},
    {"ID", JsonKind::kString, {}, Tag(F::kID)},
    {"CreatedAt", JsonKind::kString, {}, Tag(F::kCreatedAt)},
    {"UpdatedAt", JsonKind::kString, {}, Tag(F::kUpdatedAt)},
    {"Spec.Mode.Global", JsonKind::kObject, {}, Tag(F::kGlobal)},
    {"Spec.Mode.ReplicatedJob", JsonKind::kObject, {}, Tag(F::kReplicatedJob)},
    {"Spec.Mode.GlobalJob", JsonKind::kObject, {}, Tag(F::kGlobalJob)},
    {"ServiceStatus", JsonKind::kObject, {}, Tag(F::kServiceStatus)},
    {"ServiceStatus.RunningTasks", JsonKind::kUint64, {}, Tag(F::kRunningTasks)},
    {"ServiceStatus.DesiredTasks", JsonKind::kUint64, {}, Tag(F::kDesiredTasks)},
    {"ServiceStatus.CompletedTasks", JsonKind::kUint64, {}, Tag(F::kCompletedTasks)},
    {"UpdateStatus", JsonKind::kObject, {}, Tag(F::kUpdateStatus)},
    {"UpdateStatus.State", JsonKind::kString, {}, Tag(F::kUpdateState)},
    {"UpdateStatus.StartedAt", JsonKind::kString, {}, Tag(F::kUpdateStartedAt)},
    {"UpdateStatus.CompletedAt", JsonKind::kString, {}, Tag(F::kUpdateCompletedAt)},
    {"UpdateStatus.Message", JsonKind::kString, {}, Tag(F::kUpdateMessage)},
    {"Spec.Labels", JsonKind::kObject, {}, Tag(F::kLabels)},
    {"Spec.Mode.ReplicatedJob.MaxConcurrent", JsonKind::kUint64, {}, Tag(F::kMaxConcurrent)},
    {"JobStatus", JsonKind::kObject, {}, Tag(F::kJobStatus)},
    {"JobStatus.JobIteration", JsonKind::kObject, {}, Tag(F::kJobIteration)},
    {"JobStatus.JobIteration.Index", JsonKind::kUint64, {}, Tag(F::kJobIterationIndex)},
};
// The default schema takes its rows by count, not by tag, so a row out of place among the first
// ones would make it read the wrong member. This stops the build instead.
static_assert(TagsFollowRows(kMembers), "kMembers' rows must follow ServiceField's order");
// The label values' tags follow the fields'.
constexpr std::uint16_t kFirstLabel = std::size(kMembers);

// What the default families read: the rows up to kReplicas, which come first.
constexpr std::size_t kDefaultMembers = Tag(F::kReplicas) + 1;
// kReplicas is 7, so the span holds rows 0 to 7. Nothing from kID on is read with this schema, and
// health stays null.
constexpr ListSchema kDefaultSchema{
    .list = "service list", .element = "service", .members = std::span(kMembers, kDefaultMembers)};

// A mode member: an object selects the mode, null clears it when it was the one selected.
void SetMode(ServiceHealth& health, ServiceMode mode, const ListValue& value) {
  if (value.event == Event::kObject) {
    health.mode = mode;
  } else if (health.mode == mode) {
    // The comparison keeps the modes from undoing each other: once a Global object has set
    // kGlobal, a null GlobalJob leaves it alone, and only a null Global takes it back.
    health.mode = ServiceMode::kUnknown;
  }
}

// The health part of a service read with the health schema, made at its first member.
ServiceHealth& Health(SwarmService& service) {
  // Later members find the pointer set and add to the same object, so it does not matter which of
  // them comes first.
  if (!service.health) service.health = std::make_shared<ServiceHealth>();
  return *service.health;
}

// The collectors' members, as ApplyService below. An UpdateStatus or ServiceStatus child is
// handed over only inside its parent's object (Within).
void ApplyHealth(ServiceHealth& health, std::uint16_t tag, ListValue& value) {
  // Counts are stored on a number only; a null leaves a count at the value it had, 0 in a fresh
  // ServiceTaskCounts.
  const bool number = value.event == Event::kUint64;
  switch (static_cast<ServiceField>(tag)) {
    case F::kID:
      SetText(health.id, value);
      break;
    case F::kCreatedAt:
      SetTime(health.createdAt, value);
      break;
    case F::kUpdatedAt:
      SetTime(health.updatedAt, value);
      break;
    case F::kGlobal:
      SetMode(health, ServiceMode::kGlobal, value);
      break;
    case F::kReplicatedJob:
      SetMode(health, ServiceMode::kReplicatedJob, value);
      break;
    case F::kGlobalJob:
      SetMode(health, ServiceMode::kGlobalJob, value);
      break;
    case F::kServiceStatus:
      // A null ServiceStatus leaves tasks absent, which a reader can tell from a status whose
      // counts are all 0.
      SetPresent(health.tasks, value);
      break;
    case F::kRunningTasks:
      if (number) Within(health.tasks).running = value.number;
      break;
    case F::kDesiredTasks:
      if (number) Within(health.tasks).desired = value.number;
      break;
    case F::kCompletedTasks:
      if (number) Within(health.tasks).completed = value.number;
      break;
    case F::kUpdateStatus:
      SetPresent(health.update, value);
      break;
    case F::kUpdateState:
      SetText(Within(health.update).state, value);
      break;
    case F::kUpdateStartedAt:
      SetTime(Within(health.update).startedAt, value);
      break;
    case F::kUpdateCompletedAt:
      SetTime(Within(health.update).completedAt, value);
      break;
    case F::kUpdateMessage:
      SetText(Within(health.update).message, value);
      break;
    case F::kLabels:
      // The object itself stores nothing, since each allow-listed value arrives under its own tag
      // and is handled in the default case.
      if (value.event == Event::kNull) health.labels.clear();
      break;
    case F::kMaxConcurrent:
      if (number) health.maxConcurrent = value.number;
      break;
    case F::kJobStatus:  // a job's: the iteration is 0 until JobIteration says otherwise
      // With {"JobIteration":{"Index":3}} jobIteration goes from absent to 0 here and to 3 at the
      // index. An empty object leaves it at 0, and null means there is no run at all.
      if (value.event == Event::kNull) {
        health.jobIteration.reset();
      } else {
        health.jobIteration = 0;
      }
      break;
    case F::kJobIterationIndex:
      // Within JobStatus, which made jobIteration present.
      if (number) health.jobIteration = value.number;
      break;
    default:
      // kJobIteration lands here too and fails the test, its tag 26 being below kFirstLabel, which
      // is 28. Tag 30 gives label 2: the vector grows to 3 entries, and labels 0 and 1 read as
      // empty if they have not been met. It grows no further than the highest label present, so it
      // can be shorter than the allow-list.
      if (tag >= kFirstLabel && value.event == Event::kString) {
        const std::size_t label = tag - kFirstLabel;
        if (health.labels.size() <= label) health.labels.resize(label + 1);
        SetText(health.labels[label], value);
      }
      break;
  }
}

// Null leaves a plain field as it was and clears a pointer (an optional); an object met for a
// pointer field makes it (as Go decodes into the engine's types).
void ApplyService(SwarmService& service, std::uint16_t tag, ListValue& value) {
  switch (static_cast<ServiceField>(tag)) {
    case F::kName:
      SetText(service.name, value);
      break;
    case F::kContainerSpec:
      SetPresent(service.containerImage, value);
      break;
    case F::kImage:
      // Stored on a string only: a null Image must leave the empty text that the ContainerSpec
      // object made, as clearing the optional would say that there is no ContainerSpec.
      if (value.event == Event::kString) service.containerImage = std::move(value.text);
      break;
    case F::kReplicated:
      service.replicated = value.event == Event::kObject;
      // Drops a count read earlier, so that replicas never outlives the mode it belongs to.
      if (!service.replicated) service.replicas.reset();
      break;
    case F::kReplicas:
      // Null has to clear the optional here, because a missing count and a count of 0 are
      // different answers.
      if (value.event == Event::kNull) {
        service.replicas.reset();
      } else {
        service.replicas = value.number;
      }
      break;
    default:
      // Tags from 8 up, label values included, belong to the health part. Testing the range before
      // calling Health keeps containers such as Spec and Spec.Mode from allocating a ServiceHealth
      // that a default read has no use for.
      if (tag >= Tag(F::kID)) ApplyHealth(Health(service), tag, value);
      break;  // otherwise a container on the way
  }
}

}  // namespace

// Walks the table, so a new row is included without a second list to keep. Label values have no
// rows and are not part of the result.
std::vector<ServiceField> AllServiceFields() {
  std::vector<ServiceField> fields;
  for (const ListMember& member : kMembers) fields.push_back(static_cast<ServiceField>(member.tag));
  return fields;
}

namespace {

// Puts the default rows ahead of the named fields, so the name, image and replicas are read under
// any ServiceSchema. Nothing is filtered: a field named twice, or one that is a default already,
// appears twice in the result.
std::vector<std::uint16_t> Tags(std::span<const ServiceField> fields) {
  std::vector<std::uint16_t> tags;
  for (std::uint16_t tag = 0; tag < kDefaultMembers; ++tag) tags.push_back(tag);
  for (const ServiceField field : fields) tags.push_back(Tag(field));
  return tags;
}

}  // namespace

// Hands over the same kFirstLabel that ApplyHealth subtracts; with two different numbers, label
// values would end up at the wrong positions or be taken for fields.
ServiceSchema::ServiceSchema(std::span<const ServiceField> fields,
                             std::vector<std::string> label_keys)
    : selected_("service list", "service", kMembers, Tags(fields), std::move(label_keys),
                "Spec.Labels", kFirstLabel) {}

ServiceListDecoder::ServiceListDecoder()
    : ListDecoder<SwarmService>(kDefaultSchema, &ApplyService) {}

// Shares ApplyService with the default decoder, since a tag means the same field under either
// schema and only the set of members read differs.
ServiceListDecoder::ServiceListDecoder(const ServiceSchema& schema)
    : ListDecoder<SwarmService>(schema.schema(), &ApplyService) {}

}  // namespace brannock::metrics
