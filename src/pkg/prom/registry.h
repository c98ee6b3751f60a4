#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "pkg/prom/collector.h"

namespace brannock::prom {

struct GatherResult {
  std::vector<MetricFamily> families;  // sorted, empty families dropped
  std::optional<Error> error;          // one error, or "%d error(s) occurred:" joined
};

// A plain Prometheus registry: takes collectors, gathers them and applies the gather-time checks
// (help and type consistency, label names, UTF-8 values, duplicate samples). Thread-safe.
class Registry {
 public:
  // Checks a describing collector's descriptors against those already registered; an unchecked
  // collector is always accepted.
  Result<void> Register(std::shared_ptr<Collector> collector);

  boost::asio::awaitable<GatherResult> Gather(std::chrono::steady_clock::time_point deadline);

 private:
  std::vector<std::shared_ptr<Collector>> Snapshot() const;

  mutable std::mutex mu_;  // guards collectors_ and descs_
  std::vector<std::shared_ptr<Collector>> collectors_;
  std::vector<std::shared_ptr<const Desc>> descs_;
};

}  // namespace brannock::prom
