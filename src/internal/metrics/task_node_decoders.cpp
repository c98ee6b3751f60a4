/*
 * Turns the engine's task and node lists into SwarmTask and SwarmNode records, one at a time. Each
 * list has a table from JSON path to tag and a function that stores one tagged value in the record
 * being built; the stream classes pass both to RecordStream, along with the caller's fold. Tasks
 * are read through a TaskSchema that holds the fields asked for, while the node table is used
 * whole. A new member needs an enum value, a row at the same position and, if it holds a value, a
 * case in the apply function.
 */
#include "internal/metrics/task_node_decoders.h"

#include <utility>

namespace brannock::metrics {
namespace {

using Event = ListValue::Event;

using T = TaskField;

constexpr std::uint16_t Tag(TaskField field) { return static_cast<std::uint16_t>(field); }

// Objects have rows of their own as steps towards the members inside them, even where ApplyTask
// stores nothing for them.
constexpr ListMember kTaskMembers[] = {
    {"ServiceID", JsonKind::kString, {}, Tag(T::kServiceID)},
    {"DesiredState", JsonKind::kString, {}, Tag(T::kDesiredState)},
    {"Status", JsonKind::kObject, {}, Tag(T::kStatus)},
    {"Status.State", JsonKind::kString, {}, Tag(T::kState)},
    {"ID", JsonKind::kString, {}, Tag(T::kID)},
    {"Status.Timestamp", JsonKind::kString, {}, Tag(T::kTimestamp)},
    {"Status.ContainerStatus", JsonKind::kObject, {}, Tag(T::kContainerStatus)},
    {"Status.ContainerStatus.ExitCode", JsonKind::kInt64, {}, Tag(T::kExitCode)},
    {"JobIteration", JsonKind::kObject, {}, Tag(T::kJobIteration)},
    {"JobIteration.Index", JsonKind::kUint64, {}, Tag(T::kJobIterationIndex)},
};
static_assert(TagsFollowRows(kTaskMembers), "kTaskMembers' rows must follow TaskField's order");

// Adds no defaults, unlike its counterpart for services. A field that nobody names keeps its
// initial value in SwarmTask, so an exitCode of 0 says something only if kExitCode was asked for.
std::vector<std::uint16_t> Tags(std::span<const TaskField> fields) {
  std::vector<std::uint16_t> tags;
  for (const TaskField field : fields) tags.push_back(Tag(field));
  return tags;
}

// Stores one value in the task being built. serviceSlot has no tag, as it is not the engine's, and
// is still kNoServiceSlot after the last member.
void ApplyTask(SwarmTask& task, std::uint16_t tag, ListValue& value) {
  switch (static_cast<TaskField>(tag)) {
    case T::kServiceID:
      SetText(task.serviceID, value);
      break;
    case T::kDesiredState:
      SetText(task.desiredState, value);
      break;
    case T::kState:
      SetText(task.state, value);
      break;
    case T::kID:
      SetText(task.id, value);
      break;
    case T::kTimestamp:
      SetText(task.timestamp, value);
      break;
    case T::kExitCode:
      // A plain number cannot be cleared, so a null leaves it as it was.
      if (value.event == Event::kInt64) task.exitCode = value.integer;
      break;
    case T::kJobIteration:  // a job's task: its run is 0 until Index says otherwise
      // An empty JobIteration object gives run 0, {"Index":4} gives 0 and then 4, and null gives
      // no run. A job's run 0 thus stays distinct from a task that belongs to no job.
      if (value.event == Event::kNull) {
        task.jobIteration.reset();
      } else {
        task.jobIteration = 0;
      }
      break;
    case T::kJobIterationIndex:
      if (value.event == Event::kUint64) task.jobIteration = value.number;
      break;
    // Named one by one with no default label, so that a compiler that checks switches over enums
    // can point out a TaskField without a case.
    case T::kStatus:  // containers on the way
    case T::kContainerStatus:
      break;
  }
}

// Unscoped, unlike TaskField, so that its values serve as row tags without a cast. It stays local
// to this source because callers cannot choose among node members.
enum NodeMember : std::uint16_t {
  kID,
  kSpec,
  kRole,
  kAvailability,
  kNodeStatus,
  kNodeState,
  kDescription,
  kHostname,
  kEngine,
  kEngineVersion,
  kPlatform,
  kOS,
  kArchitecture,
  kResources,
  kNanoCPUs,
  kMemoryBytes,
  kManagerStatus,
  kReachability,
  kLeader,
};

constexpr ListMember kNodeMembers[] = {
    {"ID", JsonKind::kString, {}, kID},
    {"Spec", JsonKind::kObject, {}, kSpec},
    {"Spec.Role", JsonKind::kString, {}, kRole},
    {"Spec.Availability", JsonKind::kString, {}, kAvailability},
    {"Status", JsonKind::kObject, {}, kNodeStatus},
    {"Status.State", JsonKind::kString, {}, kNodeState},
    {"Description", JsonKind::kObject, {}, kDescription},
    {"Description.Hostname", JsonKind::kString, {}, kHostname},
    {"Description.Engine", JsonKind::kObject, {}, kEngine},
    {"Description.Engine.EngineVersion", JsonKind::kString, {}, kEngineVersion},
    {"Description.Platform", JsonKind::kObject, {}, kPlatform},
    {"Description.Platform.OS", JsonKind::kString, {}, kOS},
    {"Description.Platform.Architecture", JsonKind::kString, {}, kArchitecture},
    {"Description.Resources", JsonKind::kObject, {}, kResources},
    {"Description.Resources.NanoCPUs", JsonKind::kInt64, {}, kNanoCPUs},
    {"Description.Resources.MemoryBytes", JsonKind::kInt64, {}, kMemoryBytes},
    {"ManagerStatus", JsonKind::kObject, {}, kManagerStatus},
    {"ManagerStatus.Reachability", JsonKind::kString, {}, kReachability},
    {"ManagerStatus.Leader", JsonKind::kBool, {}, kLeader},
};

static_assert(TagsFollowRows(kNodeMembers), "kNodeMembers' rows must follow NodeMember's order");

// One constant is enough here: every NodeStream reads the same members, so nothing has to be
// selected at set-up.
constexpr ListSchema kNodeSchema{.list = "node list", .element = "node", .members = kNodeMembers};

void ApplyNode(SwarmNode& node, std::uint16_t tag, ListValue& value) {
  switch (tag) {
    case kID:
      SetText(node.id, value);
      break;
    case kRole:
      SetText(node.role, value);
      break;
    case kAvailability:
      SetText(node.availability, value);
      break;
    case kNodeState:
      SetText(node.state, value);
      break;
    case kHostname:
      SetText(node.hostname, value);
      break;
    case kEngineVersion:
      SetText(node.engineVersion, value);
      break;
    case kOS:
      SetText(node.os, value);
      break;
    case kArchitecture:
      SetText(node.architecture, value);
      break;
    case kNanoCPUs:
      if (value.event == Event::kInt64) node.nanoCPUs = value.integer;
      break;
    case kMemoryBytes:
      if (value.event == Event::kInt64) node.memoryBytes = value.integer;
      break;
    case kManagerStatus:
      // The object makes manager present even when it holds no members, which is how a manager is
      // told from a worker; null leaves it absent.
      SetPresent(node.manager, value);
      break;
    case kReachability:
      SetText(Within(node.manager).reachability, value);
      break;
    case kLeader:
      // A manager whose Leader is missing or null keeps the initial false.
      if (value.event == Event::kBool) Within(node.manager).leader = value.flag;
      break;
    default:  // containers on the way
      break;
  }
}

}  // namespace

TaskSchema::TaskSchema(std::span<const TaskField> fields)
    : selected_("task list", "task", kTaskMembers, Tags(fields)) {}

// ApplyTask suits any TaskSchema, because a tag names the same field whichever fields were
// selected.
TaskStream::TaskStream(const TaskSchema& schema, Fold fold)
    : RecordStream<SwarmTask>(schema.schema(), &ApplyTask, std::move(fold)) {}

NodeStream::NodeStream(Fold fold)
    : RecordStream<SwarmNode>(kNodeSchema, &ApplyNode, std::move(fold)) {}

}  // namespace brannock::metrics
