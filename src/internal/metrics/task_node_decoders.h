#pragma once

#include "internal/metrics/list_decoder.h"
#include "internal/metrics/swarm_task_node.h"

namespace brannock::metrics {

// Decodes the engine's task list (GET /tasks) into TaskCounts while its bytes arrive. It is the
// largest list the engine gives: each task is counted as soon as it has been read, so memory
// grows with the services and their states, never with the tasks.
class TaskCountDecoder {
 public:
  TaskCountDecoder();

  Result<void> Write(std::string_view bytes) { return core_.Write(bytes); }
  bool Done() const { return core_.Done(); }
  JsonListDecoder& stream() { return core_; }
  Result<TaskCounts> Finish();

 private:
  static void* Next(void* owner);
  static void Apply(void* owner, void* record, std::size_t member, ListValue& value);

  SwarmTask task_;        // the task being read
  bool reading_ = false;  // task_ holds a task not counted yet
  TaskCounts counts_;
  JsonListDecoder core_;
};

// Decodes the engine's node list (GET /nodes) into SwarmNodes while its bytes arrive.
class NodeListDecoder : public ListDecoder<SwarmNode> {
 public:
  NodeListDecoder();
};

}  // namespace brannock::metrics
