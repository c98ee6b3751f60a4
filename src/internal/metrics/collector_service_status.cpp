// service_status: running, desired and completed tasks of each service, as the engine counts
// them in the service list asked for with status=true.

#include "internal/metrics/collector.h"

namespace brannock::metrics {
namespace {

struct Families {
  baseMetrics running = NewBaseMetrics("swarm_service_running_tasks",
                                       "Number of running tasks of this service", {"service_name"});
  baseMetrics desired = NewBaseMetrics("swarm_service_desired_tasks",
                                       "Number of tasks this service should run", {"service_name"});
  baseMetrics completed =
      NewBaseMetrics("swarm_service_completed_tasks",
                     "Number of completed tasks of this job service", {"service_name"});
};

class Scrape final : public CollectorScrape {
 public:
  explicit Scrape(const Families& f) : f_(f) {}

  void Emit(prom::Sink& sink, const ScrapeLists& lists) override {
    for (const SwarmService& service : lists.services) {
      const std::optional<ServiceTaskCounts>& tasks = HealthOf(service).tasks;
      if (!tasks) continue;  // an engine too old to count them
      const std::string_view name[] = {service.name};
      f_.running.collect(sink, static_cast<double>(tasks->running), name);
      f_.desired.collect(sink, static_cast<double>(tasks->desired), name);
      // Other modes count nothing here: only a job's tasks complete.
      if (IsJob(service.Mode())) {
        f_.completed.collect(sink, static_cast<double>(tasks->completed), name);
      }
    }
  }

 private:
  const Families& f_;
};

class ServiceStatus final : public SwarmCollector {
 public:
  ListNeeds Needs() const override {
    using F = ServiceField;
    return {.serviceFields = {F::kRunningTasks, F::kDesiredTasks, F::kCompletedTasks, F::kGlobal,
                              F::kReplicatedJob, F::kGlobalJob},
            .serviceStatus = true};
  }
  std::unique_ptr<CollectorScrape> Begin() const override {
    return std::make_unique<Scrape>(families_);
  }

 private:
  Families families_;
};

}  // namespace

std::unique_ptr<SwarmCollector> NewServiceStatusCollector(const CollectorOptions&) {
  return std::make_unique<ServiceStatus>();
}

}  // namespace brannock::metrics
