// service_update: the state of each service's latest rolling update or rollback, its times and
// why it is in that state, as one of a fixed set of reasons read from the engine's message.

#include "internal/metrics/collector.h"

namespace brannock::metrics {
namespace {

constexpr std::string_view kUpdateStates[] = {
    "updating", "paused", "completed", "rollback_started", "rollback_paused", "rollback_completed"};

// The engine's messages and the reasons they are shown as. A message that ends in a task's ID
// matches by its beginning; the ID is never shown, so every failed update keeps the same series.
struct Reason {
  std::string_view message;
  bool prefix;
  std::string_view reason;
};
constexpr Reason kReasons[] = {
    {"update in progress", false, "update_in_progress"},
    {"update completed", false, "update_completed"},
    {"update paused due to failure or early termination of task ", true,
     "update_paused_on_failure"},
    {"update rolled back due to failure or early termination of task ", true,
     "rollback_on_failure"},
    {"manually requested rollback", false, "rollback_manual"},
    {"rollback paused due to failure or early termination of task ", true,
     "rollback_paused_on_failure"},
    {"rollback completed", false, "rollback_completed"},
};

std::string_view ReasonOf(std::string_view message) {
  for (const Reason& r : kReasons) {
    if (r.prefix ? message.starts_with(r.message) : message == r.message) return r.reason;
  }
  return "other";
}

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
      NewBaseMetrics("swarm_service_update_info",
                     "Why the latest update of this service is in its state, 1 for the reason",
                     {"service_name", "reason"});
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
      if (!update.message.empty()) {
        f_.info.collect(sink, 1, {service.name, ReasonOf(update.message)});
      }
    }
  }

 private:
  const Families& f_;
};

}  // namespace

std::unique_ptr<SwarmCollector> NewServiceUpdateCollector(const CollectorOptions&) {
  using F = ServiceField;
  return std::make_unique<FamiliesCollector<Families, Scrape>>(
      ListNeeds{.serviceFields = {F::kUpdateState, F::kUpdateStartedAt, F::kUpdateCompletedAt,
                                  F::kUpdateMessage}});
}

}  // namespace brannock::metrics
