#pragma once

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "internal/metrics/base_metrics.h"
#include "pkg/prom/collector.h"

namespace brannock::metrics {

// The swarm source: at every collection it lists the engine's services afresh and makes one
// swarm_service_info sample per service and one swarm_service_desired_replicas sample per
// replicated service with a replica count. The collectors enabled at set-up (CurrentScrapePlan)
// add their families, from the same service list and, as they need them, the task and node lists,
// all asked for at once. Keeps no state between collections but the count of failed requests;
// safe to collect concurrently.
class ScrapeReplicaHost : public prom::Collector {
 public:
  ScrapeReplicaHost(replicaCount replicas, imageVersion images)
      : replicaCount_(std::move(replicas)), imageVersion_(std::move(images)) {}

  // A failed list is logged ("list services error: ...", "list tasks error: ...", "list nodes
  // error: ...") and leaves out the families made from it; the service list's failure leaves this
  // collection without any service sample. Throws when a sample cannot be made, or when no engine
  // client exists yet.
  boost::asio::awaitable<void> Collect(prom::Sink& sink) override;

 private:
  replicaCount replicaCount_;
  imageVersion imageVersion_;
  // Failed requests since start, by call: services, tasks, nodes.
  std::array<std::atomic<std::uint64_t>, 3> failures_{};
  std::atomic<bool> warnedStatus_{false};  // the engine is too old for service_status
};

std::shared_ptr<ScrapeReplicaHost> NewScrapeReplicaHost();

}  // namespace brannock::metrics
