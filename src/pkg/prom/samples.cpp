/*
 * Packs the samples of a family into shared storage: label values run together in one string,
 * offsets mark where each ends, and each distinct list of label names is stored once. Both Add
 * overloads go through Append, which leaves a small record per sample pointing into these tables.
 * Reordering then moves records and never touches the text.
 */
#include "pkg/prom/samples.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace brannock::prom {

Samples::Samples(std::initializer_list<Sample> samples) {
  for (const Sample& sample : samples) Add(sample);
}

template <class Name>
std::uint32_t Samples::NamesIndex(std::size_t count, Name name) {
  auto same = [&](const std::vector<std::string>& names) {
    if (names.size() != count) return false;
    for (std::size_t k = 0; k < count; ++k) {
      if (names[k] != name(k)) return false;
    }
    return true;
  };
  // Consecutive samples mostly share their names, so the last match is tried before the scan; the
  // bound check covers a table that is still empty.
  if (last_names_ < names_.size() && same(names_[last_names_])) return last_names_;
  const auto found = std::ranges::find_if(names_, same);
  if (found != names_.end()) {
    last_names_ = static_cast<std::uint32_t>(found - names_.begin());
  } else {
    std::vector<std::string>& names = names_.emplace_back();
    names.reserve(count);
    for (std::size_t k = 0; k < count; ++k) names.emplace_back(name(k));
    last_names_ = static_cast<std::uint32_t>(names_.size() - 1);
  }
  return last_names_;
}

template <class Name, class Value>
void Samples::Append(std::size_t count, Name name, Value value_of, double value) {
  std::size_t bytes = 0;
  for (std::size_t k = 0; k < count; ++k) bytes += value_of(k).size();
  // Offsets are 32-bit. Checking before anything is changed keeps the stored size within the
  // limit, so this subtraction cannot wrap.
  if (bytes > std::numeric_limits<std::uint32_t>::max() - values_.size()) {
    throw std::length_error("label values of one family pass 4 GiB");
  }
  const std::uint32_t names = NamesIndex(count, name);
  // With the leading 0, value k lies between offsets first+k and first+k+1: "web","eu" gives
  // 0,3,5, and the next sample starts at first = 2.
  if (offsets_.empty()) offsets_.push_back(0);
  records_.push_back(Record{value, static_cast<std::uint32_t>(offsets_.size() - 1), names});
  for (std::size_t k = 0; k < count; ++k) {
    values_ += value_of(k);
    offsets_.push_back(static_cast<std::uint32_t>(values_.size()));
  }
}

void Samples::Add(std::span<const LabelPair> labels, double value) {
  Append(
      labels.size(), [&](std::size_t k) -> std::string_view { return labels[k].name; },
      [&](std::size_t k) -> std::string_view { return labels[k].value; }, value);
}

void Samples::Add(std::span<const std::string> names, std::span<const std::string_view> values,
                  double value) {
  Append(
      names.size(), [&](std::size_t k) -> std::string_view { return names[k]; },
      [&](std::size_t k) { return values[k]; }, value);
}

// Sample values are ignored; labels must match in arrival order too.
bool Samples::SameLabels(const Samples& other) const {
  return records_.size() == other.records_.size() && values_ == other.values_ &&
         offsets_ == other.offsets_ && names_ == other.names_ &&
         std::ranges::equal(records_, other.records_, [](const Record& a, const Record& b) {
           return a.first == b.first && a.names == b.names;
         });
}

// Indexes missing from `order` drop their samples, though their label text stays stored.
void Samples::Reorder(std::span<const std::uint32_t> order) {
  std::vector<Record> records;
  records.reserve(order.size());
  for (const std::uint32_t i : order) records.push_back(records_[i]);
  records_.swap(records);
}

}  // namespace brannock::prom
