#pragma once

// An opt-in collector: one family or a few, made from the engine's lists at every scrape. The
// scrape (ScrapeReplicaHost) asks the engine for each list once, whoever needs it, all at once,
// streams the task and node lists through the enabled collectors' folds, and then lets each
// collector emit, when every list it reads has succeeded. To add one: a file with its type, a
// row in kCollectors (collectors.cpp), its line in CMakeLists.txt and its rows in README's metric
// table.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/metrics/base_metrics.h"
#include "internal/metrics/failure_reason.h"
#include "internal/metrics/service_list_decoder.h"
#include "internal/metrics/swarm_service.h"
#include "internal/metrics/swarm_task_node.h"
#include "internal/metrics/task_node_decoders.h"

namespace brannock::metrics {

// A service label key of the allow-list and the label name it is shown under.
struct LabelName {
  std::string key;
  std::string name;
  friend bool operator==(const LabelName&, const LabelName&) = default;
};

// The requests a scrape can make of the engine: its three lists, and under leader_only the check
// whether this engine leads the swarm.
enum class EngineCall : std::uint8_t { kServices, kTasks, kNodes, kLeader };
inline constexpr std::size_t kEngineCalls = 4;
// Their names, as `call` labels and log lines give them, in EngineCall's order.
inline constexpr std::string_view kEngineCallNames[kEngineCalls] = {"services", "tasks", "nodes",
                                                                    "leader"};

// What a collector reads of the engine's lists. The scrape asks for the union of what the
// enabled collectors need: the service list always (the default families read it), with
// `serviceStatus` its task counts (status=true, API 1.41); the task list when any collector names
// a task field; the node list when any collector reads it.
struct ListNeeds {
  std::vector<ServiceField> serviceFields{};
  bool serviceLabels = false;  // the allow-listed labels' values (ServiceHealth::labels)
  bool serviceStatus = false;
  std::vector<TaskField> taskFields{};
  bool nodes = false;
  // A collector of `serviceStatus` that can count the same from the task list names the fields
  // it then reads here: when another collector reads the task list anyway, the scrape gives it
  // the tasks instead of asking the engine for the counts too (ScrapeLists::countsFromTasks).
  std::vector<ServiceField> serviceFieldsForTasks{};
  std::vector<TaskField> taskFieldsForTasks{};

  // Whether Emit needs `list` to have succeeded.
  bool Reads(EngineCall list) const;
};

// The outcome of one engine request of a scrape.
struct RequestOutcome {
  EngineCall list;
  bool success = false;
  double seconds = 0;
  std::optional<FailureReason> reason{};  // why it failed; none when its scrape abandoned it
  // Failed requests of this list since start, by FailureReason.
  std::array<std::uint64_t, kFailureReasons> failures{};
};

// The families of engine request outcomes, by `call`: shown by the exporter collector for the
// lists, and under leader_only for the leader check whatever collectors are on. Made once at
// set-up.
struct RequestFamilies {
  RequestFamilies();
  void Collect(prom::Sink& sink, const RequestOutcome& request) const;

  baseMetrics success, duration, failures;
};

// What a scrape got from the engine, for Emit.
struct ScrapeLists {
  std::span<const SwarmService> services;    // empty when the list failed
  bool serviceStatus = false;                // the services carry their task counts
  std::span<const RequestOutcome> requests;  // every request the scrape made, in EngineCall order
  bool countsFromTasks = false;  // instead, the counts are made from the tasks, which were folded
  // With a task list, for each of `services` the number its ID got while the tasks were folded
  // (SwarmTask::serviceSlot), kNoServiceSlot when no task named it; else empty.
  std::span<const std::uint32_t> serviceSlots{};
};

// The number of services[i] in the task list's numbering, kNoServiceSlot when it has none.
std::uint32_t SlotOf(const ScrapeLists& lists, std::size_t i);

// One scrape's work of a collector: folds each record of the streamed lists it reads as it
// arrives, then emits its samples. Lives for one scrape, on that scrape's thread.
class CollectorScrape {
 public:
  virtual ~CollectorScrape() = default;
  virtual void Fold(const SwarmTask&) {}
  virtual void Fold(const SwarmNode&) {}
  // Called once the lists are in, and only when every list the collector reads succeeded.
  virtual void Emit(prom::Sink& sink, const ScrapeLists& lists) = 0;
};

// A collector: made once at set-up from the configuration, then shared by all scrapes (so what
// it keeps across scrapes is behind a lock or an atomic, said where it is declared).
class SwarmCollector {
 public:
  virtual ~SwarmCollector() = default;
  virtual ListNeeds Needs() const = 0;
  virtual std::unique_ptr<CollectorScrape> Begin() const = 0;
};

// A collector whose only state is its families, made once at set-up: each scrape's ScrapeT
// (a CollectorScrape made from `const Families&`) shows them.
template <class Families, class ScrapeT>
class FamiliesCollector final : public SwarmCollector {
 public:
  template <class... Args>
  explicit FamiliesCollector(ListNeeds needs, Args&&... args)
      : needs_(std::move(needs)), families_(std::forward<Args>(args)...) {}

  ListNeeds Needs() const override { return needs_; }
  std::unique_ptr<CollectorScrape> Begin() const override {
    return std::make_unique<ScrapeT>(families_);
  }

 private:
  const ListNeeds needs_;
  const Families families_;
};

// What a collector may be made with: the configuration it reads.
struct CollectorOptions {
  std::span<const LabelName> serviceLabels;   // service_labels, as label names
  const RequestFamilies* requests = nullptr;  // the plan's, for the exporter collector
};

// Helpers of the collectors' emits.

// A service's collector part; a service the list gave nothing of it for has an empty one.
const ServiceHealth& HealthOf(const SwarmService& service);

bool IsJob(ServiceMode mode);

// One sample per value of `known`: 1 for `current`, 0 for the others; a current value outside
// `known` gets a sample of its own with 1. `place` holds the other labels' values; the value's
// label comes after them.
void CollectOneOf(prom::Sink& sink, const baseMetrics& family,
                  std::span<const std::string_view> place, std::span<const std::string_view> known,
                  std::string_view current);

}  // namespace brannock::metrics
