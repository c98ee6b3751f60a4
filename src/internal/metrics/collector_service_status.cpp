// service_status: running, desired and completed tasks of each service, as the engine counts
// them: from the service list asked for with status=true, or, when another collector reads the
// task list anyway, from the tasks by the engine's own rules, so that the engine does not walk
// its tasks twice for one scrape.

#include <string>
#include <utility>
#include <vector>

#include "internal/metrics/collector.h"

namespace brannock::metrics {
namespace {

// A run of a service that is not a job: its tasks carry no JobIteration.
constexpr std::uint64_t kNoJob = ~std::uint64_t{0};

struct Families {
  baseMetrics running = NewBaseMetrics("swarm_service_running_tasks",
                                       "Number of running tasks of this service", {"service_name"});
  baseMetrics desired = NewBaseMetrics("swarm_service_desired_tasks",
                                       "Number of tasks this service should run", {"service_name"});
  baseMetrics completed =
      NewBaseMetrics("swarm_service_completed_tasks",
                     "Number of completed tasks of this job service", {"service_name"});
};

// The counts the engine makes of one run of a service's tasks (a job counts only the tasks of
// its current iteration): running tasks; completed ones; and for global services the desired
// ones: those whose desired state is running, or, for a job, complete but not yet reached.
struct RunCounts {
  std::uint64_t running = 0;
  std::uint64_t completed = 0;
  std::uint64_t wanted = 0;      // desired state running
  std::uint64_t jobPending = 0;  // desired state complete, not complete yet
};

class Scrape final : public CollectorScrape {
 public:
  explicit Scrape(const Families& f) : f_(f) {}

  void Fold(const SwarmTask& task) override {
    if (task.serviceSlot == kNoServiceSlot) return;
    if (task.serviceSlot >= runs_.size()) runs_.resize(task.serviceSlot + 1);
    RunCounts& run = RunOf(runs_[task.serviceSlot], task.jobIteration.value_or(kNoJob));
    run.running += task.state == "running";
    run.completed += task.state == "complete";
    run.wanted += task.desiredState == "running";
    run.jobPending += task.desiredState == "complete" && task.state != "complete";
  }

  void Emit(prom::Sink& sink, const ScrapeLists& lists) override {
    for (std::size_t i = 0; i < lists.services.size(); ++i) {
      const SwarmService& service = lists.services[i];
      const std::optional<ServiceTaskCounts> counts =
          lists.countsFromTasks ? Counted(service, SlotOf(lists, i)) : HealthOf(service).tasks;
      if (!counts) continue;  // an engine too old to count them
      const std::string_view name[] = {service.name};
      f_.running.collect(sink, static_cast<double>(counts->running), name);
      f_.desired.collect(sink, static_cast<double>(counts->desired), name);
      // Other modes count nothing here: only a job's tasks complete.
      if (IsJob(service.Mode())) {
        f_.completed.collect(sink, static_cast<double>(counts->completed), name);
      }
    }
  }

 private:
  // The engine's counts of `service`, numbered `slot`, made from its folded tasks.
  std::optional<ServiceTaskCounts> Counted(const SwarmService& service, std::uint32_t slot) const {
    const ServiceHealth& health = HealthOf(service);
    const ServiceMode mode = service.Mode();
    const bool job = IsJob(mode);
    // A job's tasks of other iterations do not count; a service that is not a job has none.
    const std::uint64_t iteration = job ? health.jobIteration.value_or(0) : kNoJob;
    RunCounts run;
    if (slot < runs_.size()) {
      for (const auto& [of, counts] : runs_[slot]) {
        if (of == iteration) run = counts;
      }
    }
    ServiceTaskCounts counts{.running = run.running, .completed = job ? run.completed : 0};
    switch (mode) {
      case ServiceMode::kReplicated:
        counts.desired = service.replicas.value_or(0);
        break;
      case ServiceMode::kReplicatedJob:
        counts.desired = health.maxConcurrent.value_or(0);
        break;
      case ServiceMode::kGlobal:
        counts.desired = run.wanted;
        break;
      case ServiceMode::kGlobalJob:
        counts.desired = run.jobPending;
        break;
      case ServiceMode::kUnknown:
        break;
    }
    return counts;
  }

  const Families& f_;
  // The runs of each service's tasks, by the scrape's number of the service (ServiceSlots): one
  // for a service that is not a job, one per iteration a job's tasks still show.
  using Runs = std::vector<std::pair<std::uint64_t, RunCounts>>;

  static RunCounts& RunOf(Runs& runs, std::uint64_t iteration) {
    for (auto& [of, counts] : runs) {
      if (of == iteration) return counts;
    }
    return runs.emplace_back(iteration, RunCounts{}).second;
  }

  std::vector<Runs> runs_;
};

}  // namespace

std::unique_ptr<SwarmCollector> NewServiceStatusCollector(const CollectorOptions&) {
  using F = ServiceField;
  using T = TaskField;
  return std::make_unique<FamiliesCollector<Families, Scrape>>(ListNeeds{
      .serviceFields = {F::kRunningTasks, F::kDesiredTasks, F::kCompletedTasks, F::kGlobal,
                        F::kReplicatedJob, F::kGlobalJob},
      .serviceStatus = true,
      .serviceFieldsForTasks = {F::kID, F::kMaxConcurrent, F::kJobIterationIndex},
      .taskFieldsForTasks = {T::kServiceID, T::kDesiredState, T::kState, T::kJobIterationIndex}});
}

}  // namespace brannock::metrics
