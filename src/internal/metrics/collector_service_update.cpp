// service_update: the state of each service's latest rolling update or rollback, its times and
// its message.

#include "internal/metrics/collector.h"

namespace brannock::metrics {
namespace {

constexpr std::string_view kUpdateStates[] = {
    "updating", "paused", "completed", "rollback_started", "rollback_paused", "rollback_completed"};

struct Families {
  baseMetrics state =
      NewBaseMetrics("swarm_service_update_state",
                     "State of the latest update of this service, 1 for the current one",
                     {"service_name", "state"});
  baseMetrics started =
      NewBaseMetrics("swarm_service_update_started_timestamp_seconds",
                     "When the latest update of this service started", {"service_name"});
  baseMetrics completed =
      NewBaseMetrics("swarm_service_update_completed_timestamp_seconds",
                     "When the latest update of this service ended", {"service_name"});
  baseMetrics info =
      NewBaseMetrics("swarm_service_update_info", "Message of the latest update of this service",
                     {"service_name", "message"});
};

class Scrape final : public CollectorScrape {
 public:
  explicit Scrape(const Families& f) : f_(f) {}

  void Emit(prom::Sink& sink, const ScrapeLists& lists) override {
    for (const SwarmService& service : lists.services) {
      const std::optional<ServiceUpdate>& updated = HealthOf(service).update;
      if (!updated || updated->state.empty()) continue;  // never updated
      const ServiceUpdate& update = *updated;
      const std::string_view name[] = {service.name};
      CollectOneOf(sink, f_.state, name, kUpdateStates, update.state);
      if (update.startedAt) f_.started.collect(sink, *update.startedAt, name);
      if (update.completedAt) f_.completed.collect(sink, *update.completedAt, name);
      if (!update.message.empty()) f_.info.collect(sink, 1, {service.name, update.message});
    }
  }

 private:
  const Families& f_;
};

class ServiceUpdateCollector final : public SwarmCollector {
 public:
  ListNeeds Needs() const override {
    using F = ServiceField;
    return {.serviceFields = {F::kUpdateState, F::kUpdateStartedAt, F::kUpdateCompletedAt,
                              F::kUpdateMessage}};
  }
  std::unique_ptr<CollectorScrape> Begin() const override {
    return std::make_unique<Scrape>(families_);
  }

 private:
  Families families_;
};

}  // namespace

std::unique_ptr<SwarmCollector> NewServiceUpdateCollector(const CollectorOptions&) {
  return std::make_unique<ServiceUpdateCollector>();
}

}  // namespace brannock::metrics
