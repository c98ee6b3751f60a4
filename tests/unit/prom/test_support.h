#pragma once

// Helpers shared by the prom tests: run a coroutine to completion, and a collector that replays
// fixed samples.

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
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
// With `via_const`, a sample whose label names are its descriptor's, in that order, goes in
// through PutConst, as the program's own sources put theirs.
class FixedCollector : public Collector {
 public:
  explicit FixedCollector(std::vector<Metric> metrics,
                          std::vector<std::shared_ptr<const Desc>> descs = {},
                          bool via_const = false)
      : metrics_(std::move(metrics)), descs_(std::move(descs)), via_const_(via_const) {}

  std::vector<std::shared_ptr<const Desc>> Describe() const override { return descs_; }

  boost::asio::awaitable<void> Collect(Sink& sink) override {
    for (const Metric& m : metrics_) {
      if (via_const_ &&
          std::ranges::equal(m.labels, m.desc->variable_labels, {}, &LabelPair::name)) {
        std::vector<std::string_view> values;
        for (const LabelPair& label : m.labels) values.push_back(label.value);
        if (!sink.PutConst(m.desc, m.type, m.value, values)) throw std::logic_error("refused");
      } else {
        sink.Put(m);
      }
    }
    co_return;
  }

 private:
  std::vector<Metric> metrics_;
  std::vector<std::shared_ptr<const Desc>> descs_;
  bool via_const_;
};

inline GatherResult GatherOnce(Registry& registry) {
  return RunSync(registry.Gather(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
}

}  // namespace brannock::prom
