#pragma once

#include "internal/metrics/list_decoder.h"
#include "internal/metrics/swarm_task_node.h"

namespace brannock::metrics {

// Decodes the engine's task list (GET /tasks) into SwarmTasks while its bytes arrive: the
// largest list the engine gives, of which a task keeps four short strings.
class TaskListDecoder : public ListDecoder<SwarmTask> {
 public:
  TaskListDecoder();
};

// Decodes the engine's node list (GET /nodes) into SwarmNodes while its bytes arrive.
class NodeListDecoder : public ListDecoder<SwarmNode> {
 public:
  NodeListDecoder();
};

}  // namespace brannock::metrics
