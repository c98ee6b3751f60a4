#include "pkg/prom/samples.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <ranges>
#include <stdexcept>

namespace brannock::prom {

Samples::Samples(std::initializer_list<Sample> samples) {
  for (const Sample& sample : samples) Add(sample);
}

template <class Names, class Projection>
std::uint32_t Samples::NamesIndex(const Names& names, Projection name) {
  auto same = [&](const std::vector<std::string>& list) {
    return std::ranges::equal(list, names, {}, {}, name);
  };
  if (last_names_ < names_.size() && same(names_[last_names_])) return last_names_;
  const auto found = std::ranges::find_if(names_, same);
  if (found != names_.end()) {
    last_names_ = static_cast<std::uint32_t>(found - names_.begin());
  } else {
    std::vector<std::string>& list = names_.emplace_back();
    list.reserve(std::ranges::size(names));
    for (const auto& n : names) list.emplace_back(std::invoke(name, n));
    last_names_ = static_cast<std::uint32_t>(names_.size() - 1);
  }
  return last_names_;
}

template <class Values>
void Samples::Append(std::uint32_t names, const Values& values, double value) {
  std::size_t bytes = 0;
  for (const std::string_view v : values) bytes += v.size();
  if (bytes > std::numeric_limits<std::uint32_t>::max() - values_.size()) {
    throw std::length_error("label values of one family pass 4 GiB");
  }
  if (offsets_.empty()) offsets_.push_back(0);
  records_.push_back(Record{value, static_cast<std::uint32_t>(offsets_.size() - 1), names});
  for (const std::string_view v : values) {
    values_ += v;
    offsets_.push_back(static_cast<std::uint32_t>(values_.size()));
  }
}

void Samples::Add(std::span<const LabelPair> labels, double value) {
  const std::uint32_t names = NamesIndex(labels, &LabelPair::name);
  Append(names, labels | std::views::transform([](const LabelPair& l) -> std::string_view {
                  return l.value;
                }),
         value);
}

void Samples::Add(SampleRef sample) {
  const std::uint32_t names = NamesIndex(sample.label_names(), std::identity());
  if (offsets_.empty()) offsets_.push_back(0);
  records_.push_back(
      Record{sample.value(), static_cast<std::uint32_t>(offsets_.size() - 1), names});
  if (sample.size() == 0) return;
  // The sample's values sit back to back in its table: one copy, its offsets moved by the shift.
  const std::string_view all(sample.values_ + sample.offsets_[0],
                             sample.offsets_[sample.size()] - sample.offsets_[0]);
  if (all.size() > std::numeric_limits<std::uint32_t>::max() - values_.size()) {
    throw std::length_error("label values of one family pass 4 GiB");
  }
  const std::uint32_t shift = static_cast<std::uint32_t>(values_.size()) - sample.offsets_[0];
  values_ += all;
  for (std::size_t k = 1; k <= sample.size(); ++k) offsets_.push_back(sample.offsets_[k] + shift);
}

void Samples::Reserve(std::size_t samples, std::size_t values, std::size_t bytes) {
  records_.reserve(records_.size() + samples);
  offsets_.reserve(std::max<std::size_t>(offsets_.size(), 1) + values);
  values_.reserve(values_.size() + bytes);
}

}  // namespace brannock::prom
