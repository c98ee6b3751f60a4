#include "internal/metrics/scrape_replica_host.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "internal/metrics/collectors.h"
#include "internal/metrics/engine_client.h"
#include "internal/metrics/failure_reason.h"
#include "internal/metrics/service_slots.h"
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
struct Timed {
  Result<T> result;
  double seconds = 0;
};

template <class T>
net::awaitable<std::optional<Timed<T>>> TimeRequest(net::awaitable<Result<T>> request) {
  const auto start = Clock::now();
  Result<T> result = co_await std::move(request);
  co_return Timed<T>{std::move(result),
                     std::chrono::duration<double>(Clock::now() - start).count()};
}

// A failed request as the log shows it: an error, but for a request its own scrape abandoned
// (nobody waits for its answer), which is only worth a debug line.
void LogFailure(std::string_view what, const Error& error) {
  if (ClassifyFailure(error.message())) {
    BLOG_ERROR("{} error: {}", what, error.message());
  } else {
    BLOG_DEBUG("{} abandoned: {}", what, error.message());
  }
}

// A list the plan does not ask for.
template <class T>
net::awaitable<std::optional<Timed<T>>> NotAsked() {
  co_return std::nullopt;
}

}  // namespace

// What one scrape's requests gave; a list not asked for is empty.
struct ScrapeReplicaHost::Lists {
  std::optional<Timed<std::vector<SwarmService>>> services;
  std::optional<Timed<void>> tasks;
  std::optional<Timed<void>> nodes;
  ServiceSlots slots;  // the numbers of the services the tasks named

  bool Succeeded(EngineCall list) const {
    switch (list) {
      case EngineCall::kServices:
        return services && services->result.has_value();
      case EngineCall::kTasks:
        return tasks && tasks->result.has_value();
      case EngineCall::kNodes:
        return nodes && nodes->result.has_value();
      case EngineCall::kLeader:
        break;
    }
    return false;
  }
};

boost::asio::awaitable<void> ScrapeReplicaHost::Collect(prom::Sink& sink) {
  EngineClient* client = engineClient();
  if (client == nullptr)
    throw std::runtime_error("no Docker Engine client: ConnectSwarm has not run");
  const ScrapePlan& plan = CurrentScrapePlan();
  // Under leader_only, an instance whose engine does not lead the swarm shows its check alone.
  if (plan.leaderOnly && !co_await CheckLeader(*client, plan, sink)) co_return;
  const bool status = co_await CanCountTasks(*client, plan, sink.deadline());

  std::vector<std::unique_ptr<CollectorScrape>> scrapes;
  for (const auto& collector : plan.collectors) scrapes.push_back(collector->Begin());
  const Lists lists = co_await Request(*client, plan, scrapes, status, sink.deadline());

  if (lists.services->result) CollectDefaultFamilies(sink, *lists.services->result);
  Emit(sink, plan, scrapes, lists, status);
}

boost::asio::awaitable<bool> ScrapeReplicaHost::CheckLeader(EngineClient& client,
                                                            const ScrapePlan& plan,
                                                            prom::Sink& sink) {
  auto checked = co_await TimeRequest(client.isLeader(sink.deadline()));
  const Result<bool>& leader = checked->result;
  if (!leader) LogFailure("check leader", leader.error());
  RequestOutcome outcome =
      Outcome(EngineCall::kLeader, leader ? nullptr : &leader.error(), checked->seconds);
  plan.requests->Collect(sink, outcome);
  const bool leads = leader && *leader;
  swarmLeader_.collect(sink, leads ? 1 : 0, std::span<const std::string_view>());
  co_return leads;
}

RequestOutcome ScrapeReplicaHost::Outcome(EngineCall call, const Error* error, double seconds) {
  auto& failures = failures_[static_cast<std::size_t>(call)];
  RequestOutcome out{.list = call, .success = error == nullptr, .seconds = seconds};
  if (error != nullptr) {
    out.reason = ClassifyFailure(error->message());
    if (out.reason) ++failures[static_cast<std::size_t>(*out.reason)];
  }
  for (std::size_t reason = 0; reason < kFailureReasons; ++reason) {
    out.failures[reason] = failures[reason].load();
  }
  return out;
}

boost::asio::awaitable<bool> ScrapeReplicaHost::CanCountTasks(EngineClient& client,
                                                              const ScrapePlan& plan,
                                                              Deadline deadline) {
  if (plan.serviceStatusBy.empty()) co_return false;
  // Task counts come with the service list from API 1.41 on; an older engine gets the plain list,
  // and is told about once.
  const std::string version = co_await client.negotiatedVersion(deadline);
  const bool status = CompareVersions(version, kStatusApiVersion) >= 0;
  if (!status && !warnedStatus_.exchange(true)) {
    BLOG_WARN(
        "collector {} needs Docker Engine API {} or later; the engine speaks {}, so its series "
        "are left out",
        plan.serviceStatusBy, kStatusApiVersion, version);
  }
  co_return status;
}

boost::asio::awaitable<ScrapeReplicaHost::Lists> ScrapeReplicaHost::Request(
    EngineClient& client, const ScrapePlan& plan,
    std::vector<std::unique_ptr<CollectorScrape>>& scrapes, bool status, Deadline deadline) {
  // Each streamed record goes to the folds of the collectors that read its list.
  std::vector<CollectorScrape*> task_folds, node_folds;
  for (std::size_t i = 0; i < scrapes.size(); ++i) {
    if (plan.needs[i].Reads(EngineCall::kTasks)) task_folds.push_back(scrapes[i].get());
    if (plan.needs[i].Reads(EngineCall::kNodes)) node_folds.push_back(scrapes[i].get());
  }
  // One request per list, all at once over the client's pooled connections, each bounded by the
  // scrape's deadline. (Named, not temporaries: g++ 12 mishandles temporaries that live across a
  // co_await.)
  auto services = TimeRequest(
      client.listServices(deadline, plan.services.get(), status && !plan.countsFromTasks));
  // Each task's service is numbered once here, for every collector that counts it.
  ServiceSlots slots;
  auto tasks = plan.tasks ? TimeRequest(client.streamTasks(deadline, *plan.tasks,
                                                           [&](SwarmTask& task) {
                                                             task.serviceSlot =
                                                                 slots.Number(task.serviceID);
                                                             for (auto* s : task_folds)
                                                               s->Fold(task);
                                                           }))
                          : NotAsked<void>();
  auto nodes = plan.nodes ? TimeRequest(client.streamNodes(deadline,
                                                           [&](SwarmNode& node) {
                                                             for (auto* s : node_folds)
                                                               s->Fold(node);
                                                           }))
                          : NotAsked<void>();
  auto all = std::move(services) && std::move(tasks) && std::move(nodes);
  auto [listed_services, listed_tasks, listed_nodes] = co_await std::move(all);
  co_return Lists{std::move(listed_services), std::move(listed_tasks), std::move(listed_nodes),
                  std::move(slots)};
}

void ScrapeReplicaHost::CollectDefaultFamilies(prom::Sink& sink,
                                               std::span<const SwarmService> services) const {
  for (const SwarmService& service : services) {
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

void ScrapeReplicaHost::Emit(prom::Sink& sink, const ScrapePlan& plan,
                             std::vector<std::unique_ptr<CollectorScrape>>& scrapes,
                             const Lists& lists, bool status) {
  const auto& services = lists.services->result;
  if (!services) LogFailure("list services", services.error());
  if (lists.tasks && !lists.tasks->result) LogFailure("list tasks", lists.tasks->result.error());
  if (lists.nodes && !lists.nodes->result) LogFailure("list nodes", lists.nodes->result.error());

  std::vector<RequestOutcome> requests;
  auto outcome = [&](EngineCall call, const auto& request) {
    if (!request) return;
    const bool success = request->result.has_value();
    requests.push_back(
        Outcome(call, success ? nullptr : &request->result.error(), request->seconds));
  };

  outcome(EngineCall::kServices, lists.services);
  outcome(EngineCall::kTasks, lists.tasks);
  outcome(EngineCall::kNodes, lists.nodes);

  std::vector<std::uint32_t> slots;
  if (services && lists.tasks) {
    slots.reserve(services->size());
    for (const SwarmService& service : *services) {
      slots.push_back(lists.slots.Find(HealthOf(service).id));
    }
  }
  const ScrapeLists got{.services = services ? std::span<const SwarmService>(*services)
                                             : std::span<const SwarmService>(),
                        .serviceStatus = status && !plan.countsFromTasks,
                        .requests = requests,
                        .countsFromTasks = status && plan.countsFromTasks,
                        .serviceSlots = slots};
  for (std::size_t i = 0; i < scrapes.size(); ++i) {
    const ListNeeds& needs = plan.needs[i];
    bool ready = !(needs.serviceStatus && !status);  // counts the engine cannot give
    for (const EngineCall list : {EngineCall::kServices, EngineCall::kTasks, EngineCall::kNodes}) {
      ready = ready && (!needs.Reads(list) || lists.Succeeded(list));
    }
    if (ready) scrapes[i]->Emit(sink, got);
  }
}

std::shared_ptr<ScrapeReplicaHost> NewScrapeReplicaHost() {
  return std::make_shared<ScrapeReplicaHost>(NewReplicaCount(), NewImageVersion());
}

}  // namespace brannock::metrics
