#include "internal/metrics/task_node_decoders.h"

#include <utility>

namespace brannock::metrics {
namespace {

using Event = ListValue::Event;

enum TaskMember : std::size_t { kServiceID, kDesiredState, kStatus, kTaskState };

constexpr ListMember kTaskMembers[] = {
    {"ServiceID", JsonKind::kString},
    {"DesiredState", JsonKind::kString},
    {"Status", JsonKind::kObject},
    {"Status.State", JsonKind::kString},
};

constexpr ListSchema kTaskSchema{.list = "task list", .element = "task", .members = kTaskMembers};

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
    case kManagerStatus:
      SetPresent(node.manager, value);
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

void TaskCounts::Add(SwarmTask& task) {
  const std::string_view desired = task.desiredState;
  if (desired != "running" && desired != "ready" && desired != "accepted") return;
  if (task.serviceID.empty() || task.state.empty()) return;
  std::vector<State>& states = by_service_[std::move(task.serviceID)];
  for (State& state : states) {
    if (state.name == task.state) {
      ++state.count;
      return;
    }
  }
  states.push_back({std::move(task.state), 1});
}

const std::vector<TaskCounts::State>* TaskCounts::Of(const std::string& service_id) const {
  const auto it = by_service_.find(service_id);
  return it == by_service_.end() ? nullptr : &it->second;
}

TaskCountDecoder::TaskCountDecoder() : core_(kTaskSchema, this, &Next, &Apply) {}

void* TaskCountDecoder::Next(void* owner) {
  auto& self = *static_cast<TaskCountDecoder*>(owner);
  if (self.reading_) self.counts_.Add(self.task_);
  self.task_ = SwarmTask{};
  self.reading_ = true;
  return &self.task_;
}

void TaskCountDecoder::Apply(void*, void* record, std::size_t member, ListValue& value) {
  auto& task = *static_cast<SwarmTask*>(record);
  switch (member) {
    case kServiceID:
      SetText(task.serviceID, value);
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

Result<TaskCounts> TaskCountDecoder::Finish() {
  if (auto finished = core_.Finish(); !finished) return std::unexpected(finished.error());
  if (reading_) counts_.Add(task_);
  reading_ = false;
  return std::move(counts_);
}

NodeListDecoder::NodeListDecoder() : ListDecoder<SwarmNode>(kNodeSchema, &ApplyNode) {}

}  // namespace brannock::metrics
