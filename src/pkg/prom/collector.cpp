/*
 * Queues the samples of one gather in two stores, ready-made metrics and per-descriptor batches,
 * which share the counter arrivals_ so that the order across both can be rebuilt later. PutConst
 * checks the values, finds the batch, puts the values into its label order and appends them;
 * ConstBatch::At undoes that reordering.
 */
#include "pkg/prom/collector.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <utility>

namespace brannock::prom {

Metric Sink::ConstBatch::At(std::size_t i) const {
  const SampleRef sample = samples[i];
  Metric metric{.desc = desc, .type = type, .labels = {}, .value = sample.value()};
  metric.labels.resize(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    // order[k] is the descriptor position of stored label k: with labels b, a it is {1, 0}, so
    // stored label a goes back to slot 1.
    metric.labels[order[k]] = {names[k], std::string(sample.label_value(k))};
  }
  return metric;
}

void Sink::Put(Metric metric) {
  metrics_.push_back(std::move(metric));
  metric_arrivals_.push_back(arrivals_++);
}

// Descriptors are compared by pointer, so equal ones at two addresses get two batches. The
// reference holds only until the next batch is added.
Sink::ConstBatch& Sink::BatchFor(const std::shared_ptr<const Desc>& desc, MetricType type) {
  auto same = [&](const ConstBatch& batch) { return batch.desc == desc && batch.type == type; };
  if (last_batch_ < batches_.size() && same(batches_[last_batch_])) return batches_[last_batch_];
  const auto found = std::ranges::find_if(batches_, same);
  // When nothing is found this is the old size, which is the index the new batch gets below.
  last_batch_ = static_cast<std::size_t>(found - batches_.begin());
  if (found != batches_.end()) return *found;

  ConstBatch& batch = batches_.emplace_back();
  batch.desc = desc;
  batch.type = type;
  const std::vector<std::string>& labels = desc->variable_labels;
  batch.order.resize(labels.size());
  std::iota(batch.order.begin(), batch.order.end(), 0U);
  std::ranges::stable_sort(batch.order, {},
                           [&](std::uint32_t k) -> const std::string& { return labels[k]; });
  for (const std::uint32_t k : batch.order) batch.names.push_back(labels[k]);
  return batch;
}

Result<void> Sink::PutConst(const std::shared_ptr<const Desc>& desc, MetricType type, double value,
                            std::span<const std::string_view> values) {
  // Checked first, so that a refused sample makes no batch and takes no arrival number.
  if (auto checked = CheckConstValues(*desc, values); !checked) return checked;
  ConstBatch& batch = BatchFor(desc, type);
  // The values in stored order; on the stack for the label counts sources use.
  std::array<std::string_view, 8> small;
  std::vector<std::string_view> large;
  std::span<std::string_view> stored(small.data(), values.size());
  if (values.size() > small.size()) {
    large.resize(values.size());
    stored = large;
  }
  for (std::size_t k = 0; k < stored.size(); ++k) stored[k] = values[batch.order[k]];
  batch.samples.Add(batch.names, stored, value);
  batch.arrivals.push_back(arrivals_++);
  return {};
}

}  // namespace brannock::prom
