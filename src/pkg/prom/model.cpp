/*
 * Validates metric descriptors and the label values that go with them, reporting the first problem
 * found as an error text. Building a descriptor runs the same check that callers can apply to one
 * they already hold, so both give the same messages.
 */
#include "pkg/prom/model.h"

#include <fmt/format.h>

#include <algorithm>

#include "pkg/prom/go_text.h"
#include "pkg/units/quote.h"
#include "pkg/units/utf8.h"

namespace brannock::prom {

Result<void> CheckDesc(const Desc& desc) {
  if (!IsValidMetricName(desc.fq_name)) {
    return Fail(fmt::format("{} is not a valid metric name", units::Quote(desc.fq_name)));
  }
  for (const std::string& label : desc.variable_labels) {
    if (!IsValidLabelName(label)) {
      return Fail(fmt::format("{} is not a valid label name for metric {}", units::Quote(label),
                              units::Quote(desc.fq_name)));
    }
  }
  // Sorting views leaves the descriptor's own label order alone, which label values are matched
  // against by position. Equal names become neighbours: b, a, b turns into a, b, b.
  std::vector<std::string_view> sorted(desc.variable_labels.begin(), desc.variable_labels.end());
  std::ranges::sort(sorted);
  if (std::ranges::adjacent_find(sorted) != sorted.end()) {
    return Fail(fmt::format("duplicate label names in constant and variable labels for metric {}",
                            units::Quote(desc.fq_name)));
  }
  return {};
}

Result<std::shared_ptr<const Desc>> NewDesc(std::string fq_name, std::string help,
                                            std::vector<std::string> variable_labels) {
  auto desc = std::make_shared<const Desc>(
      Desc{std::move(fq_name), std::move(help), std::move(variable_labels)});
  if (auto checked = CheckDesc(*desc); !checked) return std::unexpected(checked.error());
  return desc;
}

Result<void> CheckConstValues(const Desc& desc, std::span<const std::string_view> values) {
  // The count is checked before the contents; a descriptor without labels accepts only an empty
  // list.
  if (values.size() != desc.variable_labels.size()) {
    return Fail(
        fmt::format("inconsistent label cardinality: expected {} label values but got {} in {}",
                    desc.variable_labels.size(), values.size(), GoStringSlice(values)));
  }
  for (const std::string_view v : values) {
    if (!units::IsValidUtf8(v))
      return Fail(fmt::format("label value {} is not valid UTF-8", units::Quote(v)));
  }
  return {};
}

}  // namespace brannock::prom
