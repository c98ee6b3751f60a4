#include "pkg/prom/samples.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace brannock::prom {

Samples::Samples(std::initializer_list<Sample> samples) {
  for (const Sample& sample : samples) Add(sample);
}

std::uint32_t Samples::NamesIndex(std::span<const LabelPair> labels) {
  auto same = [&](const std::vector<std::string>& names) {
    return std::ranges::equal(names, labels, {}, {}, &LabelPair::name);
  };
  if (last_names_ < names_.size() && same(names_[last_names_])) return last_names_;
  const auto found = std::ranges::find_if(names_, same);
  if (found != names_.end()) {
    last_names_ = static_cast<std::uint32_t>(found - names_.begin());
  } else {
    std::vector<std::string>& names = names_.emplace_back();
    names.reserve(labels.size());
    for (const LabelPair& label : labels) names.push_back(label.name);
    last_names_ = static_cast<std::uint32_t>(names_.size() - 1);
  }
  return last_names_;
}

void Samples::Add(std::span<const LabelPair> labels, double value) {
  std::size_t bytes = 0;
  for (const LabelPair& label : labels) bytes += label.value.size();
  if (bytes > std::numeric_limits<std::uint32_t>::max() - values_.size()) {
    throw std::length_error("label values of one family pass 4 GiB");
  }
  const std::uint32_t names = NamesIndex(labels);
  if (offsets_.empty()) offsets_.push_back(0);
  records_.push_back(Record{value, static_cast<std::uint32_t>(offsets_.size() - 1), names});
  for (const LabelPair& label : labels) {
    values_ += label.value;
    offsets_.push_back(static_cast<std::uint32_t>(values_.size()));
  }
}

Samples Samples::Select(const Samples& from, std::span<const std::uint32_t> order) {
  Samples out;
  out.names_ = from.names_;
  out.records_.reserve(order.size());
  std::size_t values = 0;
  std::size_t bytes = 0;
  for (const std::uint32_t i : order) {
    const Record& r = from.records_[i];
    const std::size_t size = from.names_[r.names].size();
    values += size;
    if (size > 0) bytes += from.offsets_[r.first + size] - from.offsets_[r.first];
  }
  out.values_.reserve(bytes);
  out.offsets_.reserve(values + 1);
  out.offsets_.push_back(0);
  for (const std::uint32_t i : order) {
    const Record& r = from.records_[i];
    const std::size_t size = from.names_[r.names].size();
    out.records_.push_back(
        Record{r.value, static_cast<std::uint32_t>(out.offsets_.size() - 1), r.names});
    if (size == 0) continue;
    // The sample's values sit back to back in `from`: one copy, offsets moved by the shift.
    const std::uint32_t start = from.offsets_[r.first];
    const std::uint32_t shift = static_cast<std::uint32_t>(out.values_.size()) - start;
    out.values_.append(from.values_, start, from.offsets_[r.first + size] - start);
    for (std::size_t k = 1; k <= size; ++k)
      out.offsets_.push_back(from.offsets_[r.first + k] + shift);
  }
  return out;
}

}  // namespace brannock::prom
