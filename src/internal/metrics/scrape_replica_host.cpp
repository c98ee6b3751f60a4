#include "internal/metrics/scrape_replica_host.h"

#include <stdexcept>

#include "internal/metrics/engine_client.h"
#include "pkg/logger/log.h"

namespace brannock::metrics {

boost::asio::awaitable<void> ScrapeReplicaHost::Collect(prom::Sink& sink) {
  EngineClient* client = engineClient();
  if (client == nullptr)
    throw std::runtime_error("no Docker Engine client: ConnectSwarm has not run");
  auto services = co_await client->listServices(sink.deadline());
  if (!services) {
    BLOG_ERROR("list services error: {}", services.error().message());
    co_return;
  }
  for (const SwarmService& service : *services) {
    // A service without a container specification (a plugin service) still shows, with an
    // empty image, so that it does not vanish from the swarm's inventory.
    imageVersion_.Collect(sink, 1, {service.name, service.containerImage.value_or("")});
    // No count is invented for a replicated service whose mode carries none.
    if (service.replicated && service.replicas) {
      replicaCount_.Collect(sink, static_cast<double>(*service.replicas), {service.name});
    }
  }
}

std::shared_ptr<ScrapeReplicaHost> NewScrapeReplicaHost() {
  return std::make_shared<ScrapeReplicaHost>(NewReplicaCount(), NewImageVersion());
}

}  // namespace brannock::metrics
