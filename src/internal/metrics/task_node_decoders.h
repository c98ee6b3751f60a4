#pragma once

#include <cstdint>
#include <span>

#include "internal/metrics/list_decoder.h"
#include "internal/metrics/swarm_task_node.h"

namespace brannock::metrics {

// The members of a task object the program can read, each filling a field of SwarmTask.
// Collectors name the ones they need; an object member is read whenever one of its children is.
enum class TaskField : std::uint16_t {
  kServiceID,
  kDesiredState,
  kStatus,
  kState,  // Status.State
  kID,
  kTimestamp,  // Status.Timestamp
  kContainerStatus,
  kExitCode,  // Status.ContainerStatus.ExitCode
  kJobIteration,
  kJobIterationIndex,  // JobIteration.Index
};

// What is read of each task: the fields the enabled collectors name. Made once at set-up.
class TaskSchema {
 public:
  explicit TaskSchema(std::span<const TaskField> fields);

  const ListSchema& schema() const { return selected_.schema(); }

 private:
  SelectedSchema selected_;
};

// Decodes the engine's task list (GET /tasks) while its bytes arrive, handing each task over as
// soon as it has been read. It is the largest list the engine gives: nothing of it is kept, so
// memory does not grow with the tasks.
class TaskStream : public RecordStream<SwarmTask> {
 public:
  TaskStream(const TaskSchema& schema, Fold fold);
};

// Decodes the engine's node list (GET /nodes) while its bytes arrive, every member SwarmNode has,
// handing each node over as soon as it has been read.
class NodeStream : public RecordStream<SwarmNode> {
 public:
  explicit NodeStream(Fold fold);
};

}  // namespace brannock::metrics
