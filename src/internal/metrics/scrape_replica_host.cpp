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
  sink.Reserve(2 * services->size());
  for (SwarmService& service : *services) {
    // The services are this scrape's own: their strings move into the samples.
    std::vector<std::string> info_labels;
    info_labels.reserve(2);
    info_labels.push_back(service.name);
    // A service whose task template has no ContainerSpec (a plugin service) still shows, with an
    // empty image, so that it does not vanish from the swarm's inventory.
    info_labels.push_back(std::move(service.containerImage).value_or(""));
    imageVersion_.Collect(sink, 1, std::move(info_labels));
    // No count is invented for a replicated service whose mode carries none.
    if (service.replicated && service.replicas) {
      std::vector<std::string> count_labels;
      count_labels.push_back(std::move(service.name));
      replicaCount_.Collect(sink, static_cast<double>(*service.replicas), std::move(count_labels));
    }
  }
}

std::shared_ptr<ScrapeReplicaHost> NewScrapeReplicaHost() {
  return std::make_shared<ScrapeReplicaHost>(NewReplicaCount(), NewImageVersion());
}

}  // namespace brannock::metrics
