#include "internal/metrics/scrape_replica_host.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>

#include "internal/metrics/collectors.h"
#include "internal/metrics/engine_client.h"
#include "pkg/logger/log.h"

namespace brannock::metrics {
namespace {

namespace net = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// The oldest engine API that gives each service's task counts (status=true).
constexpr const char* kStatusApiVersion = "1.41";

// One engine request of a scrape: its outcome and how long it took.
template <class T>
struct Listed {
  Result<T> result = Fail("not asked");
  double seconds = 0;
};

// Runs `request` when `asked`; otherwise nothing is asked.
template <class T>
net::awaitable<std::optional<Listed<T>>> Ask(bool asked, net::awaitable<Result<T>> request) {
  if (!asked) co_return std::nullopt;
  const auto start = Clock::now();
  Listed<T> listed;
  listed.result = co_await std::move(request);
  listed.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  co_return listed;
}

}  // namespace

boost::asio::awaitable<void> ScrapeReplicaHost::Collect(prom::Sink& sink) {
  EngineClient* client = engineClient();
  if (client == nullptr)
    throw std::runtime_error("no Docker Engine client: ConnectSwarm has not run");
  const ScrapePlan& plan = CurrentScrapePlan();
  const CollectorSet& on = plan.collectors;
  const auto deadline = sink.deadline();

  // Task counts come with the service list from API 1.41 on; an older engine gets the plain
  // list, and is told about once.
  bool status = false;
  if (on.has(metrics::Collector::kServiceStatus)) {
    const std::string version = co_await client->negotiatedVersion(deadline);
    status = CompareVersions(version, kStatusApiVersion) >= 0;
    if (!status && !warnedStatus_.exchange(true)) {
      BLOG_WARN(
          "collector service_status needs Docker Engine API {} or later; the engine speaks "
          "{}, so its series are left out",
          kStatusApiVersion, version);
    }
  }

  // One request per list, all at once over the client's pooled connections, each bounded by the
  // scrape's deadline.
  // (Named, not temporaries: g++ 12 mishandles temporaries that live across a co_await.)
  auto ask_services = Ask(true, client->listServices(deadline, plan.serviceSchema.get(), status));
  auto ask_tasks = Ask(on.has(metrics::Collector::kTasks), client->listTasks(deadline));
  auto ask_nodes = Ask(on.has(metrics::Collector::kNodes), client->listNodes(deadline));
  auto all = std::move(ask_services) && std::move(ask_tasks) && std::move(ask_nodes);
  auto lists = co_await std::move(all);
  auto& [services, tasks, nodes] = lists;

  if (!services->result) {
    BLOG_ERROR("list services error: {}", services->result.error().message());
  } else {
    for (const SwarmService& service : *services->result) {
      // A service whose task template has no ContainerSpec (a plugin service) still shows, with
      // an empty image, so that it does not vanish from the swarm's inventory.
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
  if (plan.families == nullptr) co_return;  // no collector enabled
  const HealthFamilies& f = *plan.families;
  const std::span<const SwarmService> listed =
      services->result ? std::span<const SwarmService>(*services->result)
                       : std::span<const SwarmService>();
  if (status) CollectServiceStatus(sink, f, listed);
  if (on.has(metrics::Collector::kServiceUpdate)) CollectServiceUpdates(sink, f, listed);
  if (on.has(metrics::Collector::kServiceMeta))
    CollectServiceMeta(sink, f, listed, plan.labels.size());
  if (tasks && !tasks->result) {
    BLOG_ERROR("list tasks error: {}", tasks->result.error().message());
  } else if (tasks && services->result) {
    CollectTasks(sink, f, listed, *tasks->result);
  }
  if (nodes && !nodes->result) {
    BLOG_ERROR("list nodes error: {}", nodes->result.error().message());
  } else if (nodes) {
    CollectNodes(sink, f, *nodes->result);
  }

  std::vector<RequestOutcome> requests;
  auto outcome = [&](std::string_view call, std::size_t index, const auto& request) {
    if (!request) return;
    const bool success = request->result.has_value();
    const std::uint64_t failures = success ? failures_[index].load() : ++failures_[index];
    requests.push_back({call, success, request->seconds, failures});
  };
  outcome("services", 0, services);
  outcome("tasks", 1, tasks);
  outcome("nodes", 2, nodes);
  if (on.has(metrics::Collector::kExporter)) CollectRequests(sink, f, requests);
}

std::shared_ptr<ScrapeReplicaHost> NewScrapeReplicaHost() {
  return std::make_shared<ScrapeReplicaHost>(NewReplicaCount(), NewImageVersion());
}

}  // namespace brannock::metrics
