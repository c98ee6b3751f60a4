#pragma once

// Helpers shared by the prom tests: run a coroutine to completion, and a collector that replays
// fixed samples.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/prom/collector.h"
#include "pkg/prom/model.h"
#include "pkg/prom/registry.h"

namespace brannock::prom {

template <class T>
T RunSync(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return result.get();
}

inline std::shared_ptr<const Desc> MakeDesc(std::string name, std::string help,
                                            std::vector<std::string> labels = {}) {
  return std::make_shared<const Desc>(Desc{std::move(name), std::move(help), std::move(labels)});
}

inline Metric Gauge(std::shared_ptr<const Desc> desc, std::vector<LabelPair> labels, double value,
                    MetricType type = MetricType::kGauge) {
  return Metric{.desc = std::move(desc), .type = type, .labels = std::move(labels), .value = value};
}

// Puts its samples into the sink in order; describes `descs` (none: an unchecked collector).
class FixedCollector : public Collector {
 public:
  explicit FixedCollector(std::vector<Metric> metrics,
                          std::vector<std::shared_ptr<const Desc>> descs = {})
      : metrics_(std::move(metrics)), descs_(std::move(descs)) {}

  std::vector<std::shared_ptr<const Desc>> Describe() const override { return descs_; }

  boost::asio::awaitable<void> Collect(Sink& sink) override {
    for (const Metric& m : metrics_) sink.Put(m);
    co_return;
  }

 private:
  std::vector<Metric> metrics_;
  std::vector<std::shared_ptr<const Desc>> descs_;
};

inline GatherResult GatherOnce(Registry& registry) {
  return RunSync(registry.Gather(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
}

}  // namespace brannock::prom
