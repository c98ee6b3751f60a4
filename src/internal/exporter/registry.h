#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "pkg/prom/collector.h"

namespace brannock::prom {
class Registry;
}

namespace brannock::exporter {

// A metric source of the program: puts finished samples into the sink. A source signals a
// sample it cannot make by throwing; the Registry's guard contains it.
using Metric = prom::Collector;

// The program's own list of metric sources, bridged into the service's Prometheus registry as a
// single collector that describes nothing (so its samples meet only the gather-time checks).
class Registry : public prom::Collector {
 public:
  // Appends `metric`; sources are collected in registration order. No duplicate check.
  void Register(std::shared_ptr<Metric> metric);

  // A copy of the current list, taken under the shared lock.
  std::vector<std::shared_ptr<Metric>> GetMetrics() const;

  // Collects every source in order, each inside a guard: a fault is logged at warn as
  // "collector panic recovered: %v" and the next source still runs. Never fails.
  boost::asio::awaitable<void> Collect(prom::Sink& sink) override;

 private:
  // Written at start-up only (Register), read by every scrape (GetMetrics); `mu` is held only
  // while the list is copied, never while a source runs.
  std::vector<std::shared_ptr<Metric>> metrics;
  mutable std::shared_mutex mu;
};

// The one process-wide Registry, created on first use, alive until the process ends.
const std::shared_ptr<Registry>& DefaultRegistry();

// Registers DefaultRegistry with `registry`; a refusal ends the process with its text.
void RegisterPrometheus(prom::Registry& registry);

}  // namespace brannock::exporter
