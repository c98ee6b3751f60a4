#include "internal/metrics/task_node_decoders.h"

#include <utility>

namespace brannock::metrics {
namespace {

using Event = ListValue::Event;

// A string member: set by a string, left as it was by null (Go's decoding of a string field).
void SetText(std::string& field, ListValue& value) {
  if (value.event == Event::kString) field = std::move(value.text);
}

enum TaskMember : std::size_t { kServiceID, kNodeID, kDesiredState, kStatus, kTaskState };

constexpr ListMember kTaskMembers[] = {
    {"ServiceID", JsonKind::kString},
    {"NodeID", JsonKind::kString},
    {"DesiredState", JsonKind::kString},
    {"Status", JsonKind::kObject},
    {"Status.State", JsonKind::kString},
};

constexpr ListSchema kTaskSchema{.list = "task list", .element = "task", .members = kTaskMembers};

void ApplyTask(SwarmTask& task, std::size_t member, ListValue& value) {
  switch (member) {
    case kServiceID:
      SetText(task.serviceID, value);
      break;
    case kNodeID:
      SetText(task.nodeID, value);
      break;
    case kDesiredState:
      SetText(task.desiredState, value);
      break;
    case kTaskState:
      SetText(task.state, value);
      break;
    default:  // containers on the way
      break;
  }
}

enum NodeMember : std::size_t {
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
    {"ID", JsonKind::kString},
    {"Spec", JsonKind::kObject},
    {"Spec.Role", JsonKind::kString},
    {"Spec.Availability", JsonKind::kString},
    {"Status", JsonKind::kObject},
    {"Status.State", JsonKind::kString},
    {"Description", JsonKind::kObject},
    {"Description.Hostname", JsonKind::kString},
    {"Description.Engine", JsonKind::kObject},
    {"Description.Engine.EngineVersion", JsonKind::kString},
    {"Description.Platform", JsonKind::kObject},
    {"Description.Platform.OS", JsonKind::kString},
    {"Description.Platform.Architecture", JsonKind::kString},
    {"Description.Resources", JsonKind::kObject},
    {"Description.Resources.NanoCPUs", JsonKind::kInt64},
    {"Description.Resources.MemoryBytes", JsonKind::kInt64},
    {"ManagerStatus", JsonKind::kObject},
    {"ManagerStatus.Reachability", JsonKind::kString},
    {"ManagerStatus.Leader", JsonKind::kBool},
};

constexpr ListSchema kNodeSchema{.list = "node list", .element = "node", .members = kNodeMembers};

void ApplyNode(SwarmNode& node, std::size_t member, ListValue& value) {
  switch (member) {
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
    case kManagerStatus:  // a pointer in the engine's type: null clears it, an object makes it
      if (value.event == Event::kNull) {
        node.manager.reset();
      } else if (!node.manager) {
        node.manager.emplace();
      }
      break;
    case kReachability:
      SetText(node.manager->reachability, value);
      break;
    case kLeader:
      if (value.event == Event::kBool) node.manager->leader = value.flag;
      break;
    default:  // containers on the way
      break;
  }
}

}  // namespace

TaskListDecoder::TaskListDecoder() : ListDecoder<SwarmTask>(kTaskSchema, &ApplyTask) {}

NodeListDecoder::NodeListDecoder() : ListDecoder<SwarmNode>(kNodeSchema, &ApplyNode) {}

}  // namespace brannock::metrics
