#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/prom/collector.h"

namespace brannock::prom {

struct GatherResult {
  std::vector<MetricFamily> families;  // sorted, empty families dropped
  // One error, or "%d error(s) occurred:" and the first ten in arrival order, then "and %d more
  // errors" for the rest.
  std::optional<Error> error;
};

// The registry's memo of its families' sort orders (registry.cpp).
class SortOrders;

// A plain Prometheus registry: takes collectors, gathers them and applies the gather-time checks
// (help and type consistency, label names, UTF-8 values, duplicate samples). Thread-safe.
class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Checks a describing collector's descriptors against those already registered; an unchecked
  // collector (one that describes nothing) is always accepted. Refuses, with the Go client's
  // texts, an invalid descriptor, a name already registered with other help or label names, a
  // name described twice inconsistently, a name already registered by another collector, and a
  // collector describing exactly the names of a registered one ("duplicate metrics collector
  // registration attempted"). A refused collector leaves the registry unchanged.
  Result<void> Register(std::shared_ptr<Collector> collector);

  // Collects every collector in registration order on the calling coroutine (`deadline` reaches
  // them through the Sink), then checks the samples in arrival order against the family that the
  // first sample of each name founded: help, type, label names, UTF-8 values, duplicates. A
  // failing sample is dropped and its error kept; the others are returned sorted. Exceptions from
  // collectors propagate.
  boost::asio::awaitable<GatherResult> Gather(std::chrono::steady_clock::time_point deadline);

 private:
  std::vector<std::shared_ptr<Collector>> Snapshot() const;

  // Written by Register, read by Gather's snapshot; both under mu_. Gathers run on their own
  // snapshot, so overlapping scrapes only meet here for the copy.
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;  // registration order
  // Descriptors of the describing collectors, by metric name.
  std::map<std::string, std::shared_ptr<const Desc>, std::less<>> descs_;
  // One entry per describing collector: the sorted names it describes, its identity.
  std::vector<std::vector<std::string>> collector_ids_;

  // The order each family's samples were last sorted into, with the labels they arrived with:
  // a gather whose family arrives with the same labels in the same order takes that order rather
  // than sorting again. Shared by every gather; it guards itself with a mutex of its own.
  std::unique_ptr<SortOrders> sort_orders_;
};

}  // namespace brannock::prom
