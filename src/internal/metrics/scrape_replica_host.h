#pragma once

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "internal/metrics/base_metrics.h"
#include "internal/metrics/collector.h"
#include "internal/metrics/swarm_service.h"
#include "pkg/prom/collector.h"

namespace brannock::metrics {

class CollectorScrape;
class EngineClient;
struct ScrapePlan;

// The swarm source: at every collection it lists the engine's services afresh and makes one
// swarm_service_info sample per service and one swarm_service_desired_replicas sample per
// replicated service with a replica count. The collectors enabled at set-up (CurrentScrapePlan)
// add their families, from the same service list and, as they need them, the task and node lists,
// all asked for at once. A collection runs: the plan's check of the engine's API version, the
// requests (the streamed lists folded as they arrive), then the emits. Keeps no state between
// collections but the count of failed requests; safe to collect concurrently.
class ScrapeReplicaHost : public prom::Collector {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  ScrapeReplicaHost(replicaCount replicas, imageVersion images)
      : replicaCount_(std::move(replicas)), imageVersion_(std::move(images)) {}

  // A failed list is logged ("list services error: ...", "list tasks error: ...", "list nodes
  // error: ...") and leaves out the families made from it; the service list's failure leaves this
  // collection without any service sample. Throws when a sample cannot be made, or when no engine
  // client exists yet.
  boost::asio::awaitable<void> Collect(prom::Sink& sink) override;

 private:
  struct Lists;

  // Whether this engine leads the swarm; shows the check's outcome and exporter_swarm_leader.
  boost::asio::awaitable<bool> CheckLeader(EngineClient& client, const ScrapePlan& plan,
                                           prom::Sink& sink);
  // The outcome of a request of `call` that failed with `error` (null: succeeded), counted.
  RequestOutcome Outcome(EngineCall call, const Error* error, double seconds);
  // Whether the service list can be asked for with its task counts, when a collector needs them.
  boost::asio::awaitable<bool> CanCountTasks(EngineClient& client, const ScrapePlan& plan,
                                             Deadline deadline);
  boost::asio::awaitable<Lists> Request(EngineClient& client, const ScrapePlan& plan,
                                        std::vector<std::unique_ptr<CollectorScrape>>& scrapes,
                                        bool status, Deadline deadline);
  void CollectDefaultFamilies(prom::Sink& sink, std::span<const SwarmService> services) const;
  void Emit(prom::Sink& sink, const ScrapePlan& plan,
            std::vector<std::unique_ptr<CollectorScrape>>& scrapes, const Lists& lists,
            bool status);

  replicaCount replicaCount_;
  imageVersion imageVersion_;
  baseMetrics swarmLeader_ =
      NewBaseMetrics("exporter_swarm_leader",
                     "Whether this instance's Docker Engine leads the swarm (leader_only)", {});
  // Failed requests since start, by EngineCall and FailureReason. Atomic: concurrent scrapes.
  std::array<std::array<std::atomic<std::uint64_t>, kFailureReasons>, kEngineCalls> failures_{};
  std::atomic<bool> warnedStatus_{false};  // the engine is too old for the task counts
};

std::shared_ptr<ScrapeReplicaHost> NewScrapeReplicaHost();

}  // namespace brannock::metrics
