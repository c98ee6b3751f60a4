// tasks: the tasks of each service that the orchestrator still wants, by observed state, counted
// while the task list streams in.

#include <string>
#include <unordered_map>
#include <vector>

#include "internal/metrics/collector.h"

namespace brannock::metrics {
namespace {

// The tasks of each service by observed state: what a task list comes down to, however long it
// is.
class TaskCounts {
 public:
  struct State {
    std::string name;
    std::uint64_t count = 0;
  };

  // Counts `task` when its desired state is running, ready (being restarted) or accepted, and it
  // names its service and state.
  void Add(const SwarmTask& task) {
    const std::string_view desired = task.desiredState;
    if (desired != "running" && desired != "ready" && desired != "accepted") return;
    if (task.serviceID.empty() || task.state.empty()) return;
    auto it = by_service_.find(task.serviceID);
    if (it == by_service_.end()) it = by_service_.try_emplace(task.serviceID).first;
    for (State& state : it->second) {
      if (state.name == task.state) {
        ++state.count;
        return;
      }
    }
    it->second.push_back({task.state, 1});
  }

  // The counts of the service with ID `service_id` in the order its states were first met;
  // nullptr when none of its tasks counts.
  const std::vector<State>* Of(const std::string& service_id) const {
    const auto it = by_service_.find(service_id);
    return it == by_service_.end() ? nullptr : &it->second;
  }

 private:
  std::unordered_map<std::string, std::vector<State>> by_service_;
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

  // The tasks of the listed services only: those of a service removed since are left out.
  void Emit(prom::Sink& sink, const ScrapeLists& lists) override {
    for (const SwarmService& service : lists.services) {
      const std::vector<TaskCounts::State>* states = counts_.Of(HealthOf(service).id);
      bool running = false;
      if (states != nullptr) {
        for (const TaskCounts::State& state : *states) {
          running = running || state.name == "running";
          f_.tasks.collect(sink, static_cast<double>(state.count), {service.name, state.name});
        }
      }
      if (!running) f_.tasks.collect(sink, 0, {service.name, "running"});
    }
  }

 private:
  const Families& f_;
  TaskCounts counts_;
};

class Tasks final : public SwarmCollector {
 public:
  ListNeeds Needs() const override {
    using T = TaskField;
    return {.serviceFields = {ServiceField::kID},
            .taskFields = {T::kServiceID, T::kDesiredState, T::kState}};
  }
  std::unique_ptr<CollectorScrape> Begin() const override {
    return std::make_unique<Scrape>(families_);
  }

 private:
  Families families_;
};

}  // namespace

std::unique_ptr<SwarmCollector> NewTasksCollector(const CollectorOptions&) {
  return std::make_unique<Tasks>();
}

}  // namespace brannock::metrics
