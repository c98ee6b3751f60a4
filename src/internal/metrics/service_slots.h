#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "internal/metrics/swarm_task_node.h"

namespace brannock::metrics {

// Numbers the services that one scrape's task list names, 0, 1, 2, ... in the order they are
// first met. The scrape numbers each task's service as the list streams in (SwarmTask::
// serviceSlot), so that the collectors that count tasks by service keep their counts in vectors
// indexed by that number: a task's service ID is looked up once, however many collectors count
// the task, and each listed service once more at the end (ScrapeLists::serviceSlots). Lives for
// one scrape, on that scrape's thread.
class ServiceSlots {
 public:
  // More services than the largest swarms hold. Tasks naming further ones get kNoServiceSlot
  // and are not counted, so that a task list naming a million services the service list lacks
  // cannot hold counts for them all.
  static constexpr std::size_t kMax = 100'000;

  // The number of the service with ID `id`, a new one when first met; kNoServiceSlot for an
  // empty ID and past kMax services.
  std::uint32_t Number(const std::string& id);
  // The number `id` was given; kNoServiceSlot when no task named it.
  std::uint32_t Find(const std::string& id) const;

 private:
  std::unordered_map<std::string, std::uint32_t> numbers_;
};

}  // namespace brannock::metrics
