#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "pkg/prom/model.h"

namespace brannock::prom {

// The collection queue of one gather. Collectors put finished samples into it one at a time; the
// gatherer checks them in arrival order once collection is over. Belongs to one gather only.
//
// Two ways in: Put takes a Metric as built by hand, PutConst takes the label values of a constant
// sample and stores them straight into a compact table per descriptor, with no per-sample objects;
// that is the way for sources that emit many samples of a few families.
class Sink {
 public:
  explicit Sink(std::chrono::steady_clock::time_point deadline) : deadline_(deadline) {}

  void Put(Metric metric);

  // Puts a constant sample of `desc` with `values` in the descriptor's label order, or refuses it
  // with CheckConstValues' errors (label count, UTF-8) and puts nothing.
  Result<void> PutConst(const std::shared_ptr<const Desc>& desc, MetricType type, double value,
                        std::span<const std::string_view> values);

  // When the scraper stops waiting for this gather. Collectors that do I/O give up by then.
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }

  // The constant samples of one descriptor and type. Label values are stored in the order of
  // the label names sorted (stably, so that a repeated name keeps its descriptor order).
  struct ConstBatch {
    std::shared_ptr<const Desc> desc;
    MetricType type = MetricType::kUntyped;
    std::vector<std::string> names;    // the descriptor's label names, sorted
    std::vector<std::uint32_t> order;  // descriptor position of each stored label
    Samples samples;
    std::vector<std::uint32_t> arrivals;  // of each sample, counted over the whole sink

    // Sample `i` as a Metric, labels in descriptor order.
    Metric At(std::size_t i) const;
  };

  // What the gatherer takes over: the Metrics with their arrival numbers, and the batches.
  std::vector<Metric>& metrics() { return metrics_; }
  const std::vector<std::uint32_t>& metric_arrivals() const { return metric_arrivals_; }
  std::vector<ConstBatch>& batches() { return batches_; }

 private:
  ConstBatch& BatchFor(const std::shared_ptr<const Desc>& desc, MetricType type);

  std::chrono::steady_clock::time_point deadline_;
  std::vector<Metric> metrics_;
  std::vector<std::uint32_t> metric_arrivals_;
  std::vector<ConstBatch> batches_;
  std::size_t last_batch_ = 0;
  std::uint32_t arrivals_ = 0;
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
