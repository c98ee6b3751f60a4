// tasks: the tasks of each service that the orchestrator still wants, by observed state, counted
// while the task list streams in.

#include <array>
#include <iterator>
#include <string>
#include <vector>

#include "internal/metrics/collector.h"

namespace brannock::metrics {
namespace {

// The task states the engine knows; a state outside them is counted as "other", so that one
// answer cannot make a series per state it invents.
constexpr std::string_view kStates[] = {
    "new",     "allocated", "pending",  "assigned", "accepted", "preparing", "ready",    "starting",
    "running", "complete",  "shutdown", "failed",   "rejected", "remove",    "orphaned", "other"};
constexpr std::size_t kOther = std::size(kStates) - 1;
constexpr std::size_t kRunning = 8;
static_assert(kStates[kRunning] == "running");

std::size_t StateIndex(std::string_view state) {
  for (std::size_t i = 0; i < kOther; ++i) {
    if (kStates[i] == state) return i;
  }
  return kOther;
}

// The tasks of each service by observed state: what a task list comes down to, however long it
// is, in time linear in the list. Indexed by the scrape's numbers of the services (ServiceSlots),
// which also bound how many services are counted.
class TaskCounts {
 public:
  using Counts = std::array<std::uint32_t, std::size(kStates)>;

  // Counts `task` when its desired state is running, ready (being restarted) or accepted, and it
  // names its service (numbered) and state.
  void Add(const SwarmTask& task) {
    const std::string_view desired = task.desiredState;
    if (desired != "running" && desired != "ready" && desired != "accepted") return;
    if (task.serviceSlot == kNoServiceSlot || task.state.empty()) return;
    if (task.serviceSlot >= by_slot_.size()) by_slot_.resize(task.serviceSlot + 1, Counts{});
    ++by_slot_[task.serviceSlot][StateIndex(task.state)];
  }

  // The counts of the service numbered `slot`; nullptr when none of its tasks counts.
  const Counts* Of(std::uint32_t slot) const {
    return slot < by_slot_.size() ? &by_slot_[slot] : nullptr;
  }

 private:
  std::vector<Counts> by_slot_;
};

struct Families {
  baseMetrics tasks = NewBaseMetrics(
      "swarm_service_tasks",
      "Number of tasks of this service the orchestrator wants running, by observed state",
      {"service_name", "state"});
};

class Scrape final : public CollectorScrape {
 public:
  explicit Scrape(const Families& f) : f_(f) {}

  void Fold(const SwarmTask& task) override { counts_.Add(task); }

  // The tasks of the listed services only: those of a service removed since are left out. Each
  // state met has its series, and running always has one.
  void Emit(prom::Sink& sink, const ScrapeLists& lists) override {
    for (std::size_t i = 0; i < lists.services.size(); ++i) {
      const SwarmService& service = lists.services[i];
      const TaskCounts::Counts* counts = counts_.Of(SlotOf(lists, i));
      for (std::size_t state = 0; state < std::size(kStates); ++state) {
        const std::uint32_t count = counts != nullptr ? (*counts)[state] : 0;
        if (count > 0 || state == kRunning) {
          f_.tasks.collect(sink, static_cast<double>(count), {service.name, kStates[state]});
        }
      }
    }
  }

 private:
  const Families& f_;
  TaskCounts counts_;
};

}  // namespace

std::unique_ptr<SwarmCollector> NewTasksCollector(const CollectorOptions&) {
  using T = TaskField;
  return std::make_unique<FamiliesCollector<Families, Scrape>>(
      ListNeeds{.serviceFields = {ServiceField::kID},
                .taskFields = {T::kServiceID, T::kDesiredState, T::kState}});
}

}  // namespace brannock::metrics
