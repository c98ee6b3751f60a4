#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "pkg/prom/model.h"

namespace brannock::prom {

// The collection queue of one gather. Collectors put finished samples into it one at a time; the
// gatherer checks them in arrival order once collection is over. Belongs to one gather only.
class Sink {
 public:
  explicit Sink(std::chrono::steady_clock::time_point deadline) : deadline_(deadline) {}

  void Put(Metric metric) { metrics_.push_back(std::move(metric)); }

  // Room for `more` samples beyond those already put: a collector that knows its count up front
  // saves the queue's regrowth.
  void Reserve(std::size_t more) { metrics_.reserve(metrics_.size() + more); }

  // When the scraper stops waiting for this gather. Collectors that do I/O give up by then.
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }

  std::vector<Metric>& metrics() { return metrics_; }

 private:
  std::chrono::steady_clock::time_point deadline_;
  std::vector<Metric> metrics_;
};

// Something a Registry gathers. Collect may suspend (to ask a remote peer) and may throw; the
// Registry does not catch, so collectors that can fail guard themselves.
class Collector {
 public:
  virtual ~Collector() = default;

  // Descriptors of every family this collector emits. An empty list makes it an unchecked
  // collector: accepted without any descriptor check.
  virtual std::vector<std::shared_ptr<const Desc>> Describe() const { return {}; }

  virtual boost::asio::awaitable<void> Collect(Sink& sink) = 0;
};

}  // namespace brannock::prom
