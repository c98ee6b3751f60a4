#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "internal/metrics/base_metrics.h"
#include "pkg/prom/collector.h"

namespace brannock::metrics {

// The swarm service source: at every collection it lists the engine's services afresh and makes
// one swarm_service_info sample per service and one swarm_service_desired_replicas sample per
// replicated service with a replica count. Keeps no state between collections; safe to collect
// concurrently.
class ScrapeReplicaHost : public prom::Collector {
 public:
  ScrapeReplicaHost(replicaCount replicas, imageVersion images)
      : replicaCount_(std::move(replicas)), imageVersion_(std::move(images)) {}

  // A failed service list is logged ("list services error: ...") and leaves this collection
  // without samples. Throws when a sample cannot be made, or when no engine client exists yet.
  boost::asio::awaitable<void> Collect(prom::Sink& sink) override;

 private:
  replicaCount replicaCount_;
  imageVersion imageVersion_;
};

std::shared_ptr<ScrapeReplicaHost> NewScrapeReplicaHost();

}  // namespace brannock::metrics
