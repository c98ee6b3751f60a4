#pragma once

// The samples of one gathered family, stored compactly: the family's distinct label-name lists
// once, every label value in one buffer in sample order, and per sample a fixed-size record.
// Encoders walk the three arrays front to back.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brannock::prom {

struct LabelPair {
  std::string name;
  std::string value;
  friend bool operator==(const LabelPair&, const LabelPair&) = default;
};

// A sample with labels of its own: how a family is written down to build it.
struct Sample {
  std::vector<LabelPair> labels;
  double value = 0;
};

// One sample of a Samples table: its label names and values in stored order, and its value. A
// view: valid until the table it came from changes or goes.
class SampleRef {
 public:
  // Number of labels.
  std::size_t size() const { return size_; }
  std::span<const std::string> label_names() const { return {names_, size_}; }
  std::string_view label_name(std::size_t i) const { return names_[i]; }
  std::string_view label_value(std::size_t i) const {
    return {values_ + offsets_[i], offsets_[i + 1] - offsets_[i]};
  }
  double value() const { return value_; }

 private:
  friend class Samples;
  SampleRef(const std::string* names, const char* values, const std::uint32_t* offsets,
            std::uint32_t size, double value)
      : names_(names), values_(values), offsets_(offsets), size_(size), value_(value) {}

  const std::string* names_;
  const char* values_;            // the table's value buffer
  const std::uint32_t* offsets_;  // size_ + 1 offsets into values_, from the first value on
  std::uint32_t size_;
  double value_;
};

class Samples {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = SampleRef;
    using difference_type = std::ptrdiff_t;
    using reference = SampleRef;
    using pointer = void;

    Iterator() = default;
    SampleRef operator*() const { return (*samples_)[index_]; }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++index_;
      return old;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.index_ == b.index_; }

   private:
    friend class Samples;
    Iterator(const Samples* samples, std::size_t index) : samples_(samples), index_(index) {}
    const Samples* samples_ = nullptr;
    std::size_t index_ = 0;
  };

  Samples() = default;
  // The samples in order, each as Add takes it.
  Samples(std::initializer_list<Sample> samples);

  // Appends a sample with `labels` in their order. Label names are kept once per distinct list.
  // Throws std::length_error when the table's label values would pass 4 GiB.
  void Add(std::span<const LabelPair> labels, double value);
  void Add(const Sample& sample) { Add(sample.labels, sample.value); }
  // The same with the label names and values apart, pairwise.
  void Add(std::span<const std::string> names, std::span<const std::string_view> values,
           double value);

  // Keeps the samples at `order`, in that order. Their label values stay where they are: what
  // label_values() holds of samples left out stays there too.
  void Reorder(std::span<const std::uint32_t> order);

  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  SampleRef operator[](std::size_t i) const {
    const Record& r = records_[i];
    const std::vector<std::string>& names = names_[r.names];
    return SampleRef(names.data(), values_.data(), offsets_.data() + r.first,
                     static_cast<std::uint32_t>(names.size()), r.value);
  }
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, records_.size()); }

  // True when samples `i` and `j` carry the same label names in the same order.
  bool SameLabelNames(std::size_t i, std::size_t j) const {
    return records_[i].names == records_[j].names;
  }

  // True when `other` holds as many samples as this table and each carries the same label names
  // and values as the sample at its place here; the sample values may differ.
  bool SameLabels(const Samples& other) const;

  // Every label value of every sample, back to back in the order samples were added (with those
  // of samples a Reorder left out).
  std::string_view label_values() const { return values_; }

 private:
  // first: index in offsets_ of the sample's first label value; names: its list in names_.
  struct Record {
    double value;
    std::uint32_t first;
    std::uint32_t names;
  };

  // Appends a sample of `count` labels, label k named name(k) with value value(k).
  template <class Name, class Value>
  void Append(std::size_t count, Name name, Value value_of, double value);
  template <class Name>
  std::uint32_t NamesIndex(std::size_t count, Name name);

  std::vector<std::vector<std::string>> names_;  // distinct label-name lists, by first use
  std::string values_;
  // Start of each label value in values_, and after the last one values_.size(); empty while
  // there are no values. Value k is values_[offsets_[k], offsets_[k + 1]).
  std::vector<std::uint32_t> offsets_;
  std::vector<Record> records_;
  std::uint32_t last_names_ = 0;  // the list the last Add used, tried first
};

}  // namespace brannock::prom
