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
    // A service whose task template has no ContainerSpec (a plugin service) still shows, with an
    // empty image, so that it does not vanish from the swarm's inventory.
    const std::string_view image =
        service.containerImage ? std::string_view(*service.containerImage) : std::string_view();
    const std::string_view info[] = {service.name, image};
    imageVersion_.Collect(sink, 1, info);
    // No count is invented for a replicated service whose mode carries none.
    if (service.replicated && service.replicas) {
      const std::string_view count[] = {service.name};
      replicaCount_.Collect(sink, static_cast<double>(*service.replicas), count);
    }
  }
}

std::shared_ptr<ScrapeReplicaHost> NewScrapeReplicaHost() {
  return std::make_shared<ScrapeReplicaHost>(NewReplicaCount(), NewImageVersion());
}

}  // namespace brannock::metrics
