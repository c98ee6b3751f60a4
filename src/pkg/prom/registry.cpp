#include "pkg/prom/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "pkg/prom/go_text.h"
#include "pkg/units/quote.h"
#include "pkg/units/utf8.h"

namespace brannock::prom {
namespace {

// Desc{fqName: "x", help: "y", constLabels: {}, variableLabels: {a,b}}
std::string DescText(const Desc& desc) {
  std::string out = "Desc{fqName: ";
  units::AppendQuote(out, desc.fq_name);
  out += ", help: ";
  units::AppendQuote(out, desc.help);
  out += ", constLabels: {}, variableLabels: {";
  for (std::size_t i = 0; i < desc.variable_labels.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += desc.variable_labels[i];
  }
  out += "}}";
  return out;
}

// Same help text and the same set of label names.
bool SameDimensions(const Desc& a, const Desc& b) {
  if (a.help != b.help || a.variable_labels.size() != b.variable_labels.size()) return false;
  std::vector<std::string_view> la(a.variable_labels.begin(), a.variable_labels.end());
  std::vector<std::string_view> lb(b.variable_labels.begin(), b.variable_labels.end());
  std::ranges::sort(la);
  std::ranges::sort(lb);
  return la == lb;
}

// A string as the protobuf text format writes it: quoted, \n \r \t \" \\ escaped, every other byte
// outside printable ASCII as a three-digit octal escape.
void AppendProtoString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out.push_back(ch);
        } else {
          out.push_back('\\');
          out.push_back(static_cast<char>('0' + (c >> 6)));
          out.push_back(static_cast<char>('0' + ((c >> 3) & 7)));
          out.push_back(static_cast<char>('0' + (c & 7)));
        }
    }
  }
  out.push_back('"');
}

// The one-line form of a sample in gather errors, as the Go client prints a collected metric:
// label:<name:"service_name" value:"web" > gauge:<value:1 >
// (every field followed by a blank). Summaries and histograms carry no value in this model.
std::string SampleText(const Metric& m) {
  std::string out;
  for (const LabelPair& label : m.labels) {
    out += "label:<name:";
    AppendProtoString(out, label.name);
    out += " value:";
    AppendProtoString(out, label.value);
    out += " > ";
  }
  const char* field = nullptr;
  switch (m.type) {
    case MetricType::kCounter:
      field = "counter";
      break;
    case MetricType::kGauge:
      field = "gauge";
      break;
    case MetricType::kUntyped:
      field = "untyped";
      break;
    case MetricType::kSummary:
    case MetricType::kHistogram:
      break;
  }
  if (field != nullptr) {
    out += field;
    out += ":<value:";
    if (std::isnan(m.value)) {
      out += "nan";
    } else if (std::isinf(m.value)) {
      out += m.value > 0 ? "inf" : "-inf";
    } else {
      AppendGoFloat(out, m.value);
    }
    out += " > ";
  }
  return out;
}

const char* ShouldBe(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return "should be a Counter";
    case MetricType::kGauge:
      return "should be a Gauge";
    case MetricType::kSummary:
      return "should be a Summary";
    case MetricType::kUntyped:
      return "should be Untyped";
    case MetricType::kHistogram:
      return "should be a Histogram";
  }
  return "";
}

// Sorts label pairs by name in place; stable and allocation-free for the handful of labels a
// sample carries, so duplicate names keep their arrival order in error texts.
void SortLabels(std::vector<LabelPair>& labels) {
  for (std::size_t i = 1; i < labels.size(); ++i) {
    for (std::size_t j = i; j > 0 && labels[j].name < labels[j - 1].name; --j) {
      std::swap(labels[j], labels[j - 1]);
    }
  }
}

std::uint64_t Mix(std::uint64_t h, std::string_view s) {
  h ^= std::hash<std::string_view>{}(s) + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
  return h;
}

// The identity of an accepted sample in the duplicate check: its family and its sorted labels.
std::uint64_t SampleHash(std::uint32_t family, const std::vector<LabelPair>& labels) {
  std::uint64_t h = family;
  for (const LabelPair& label : labels) h = Mix(Mix(h, label.name), label.value);
  return h;
}

// Open-addressing set of sample indices for the duplicate check. Sized once for every sample of
// the gather, so it never grows and costs two flat allocations per gather.
class SeenSamples {
 public:
  explicit SeenSamples(std::size_t expected)
      : mask_(std::bit_ceil(std::max<std::size_t>(16, expected * 2)) - 1),
        hashes_(mask_ + 1),
        slots_(mask_ + 1, kEmpty) {}

  // Inserts sample `index` unless `same(other)` holds for a sample already present with the same
  // hash; returns whether it was inserted.
  template <class Same>
  bool Insert(std::uint64_t hash, std::uint32_t index, Same same) {
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      if (slots_[i] == kEmpty) {
        slots_[i] = index;
        hashes_[i] = hash;
        return true;
      }
      if (hashes_[i] == hash && same(slots_[i])) return false;
    }
  }

 private:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  std::size_t mask_;
  std::vector<std::uint64_t> hashes_;
  std::vector<std::uint32_t> slots_;
};

struct PendingFamily {
  const Desc* founder;  // name and help of the family; owned by the samples being checked
  MetricType type;
  std::vector<std::uint32_t> members;  // indices of accepted samples, arrival order
};

bool LessSample(const Sample& a, const Sample& b) {
  if (a.labels.size() != b.labels.size()) return a.labels.size() < b.labels.size();
  for (std::size_t i = 0; i < a.labels.size(); ++i) {
    if (const int c = a.labels[i].value.compare(b.labels[i].value); c != 0) return c < 0;
  }
  return false;
}

// Checks the samples of one gather in arrival order, then builds the sorted families.
GatherResult Assemble(std::vector<Metric>& metrics) {
  std::vector<PendingFamily> pending;
  std::unordered_map<std::string_view, std::uint32_t> by_name;
  std::vector<std::uint32_t> family_of(metrics.size());
  SeenSamples seen(metrics.size());
  std::vector<std::string> errors;
  const Desc* last_desc = nullptr;
  std::uint32_t last_family = 0;

  // Returns the error text of a sample that fails a check, empty when it passes.
  auto check = [&](std::uint32_t index) -> std::string {
    Metric& m = metrics[index];
    const Desc& desc = *m.desc;
    SortLabels(m.labels);

    std::uint32_t family;
    if (&desc == last_desc) {
      family = last_family;
    } else if (auto it = by_name.find(desc.fq_name); it != by_name.end()) {
      family = it->second;
    } else {
      family = UINT32_MAX;
    }
    if (family != UINT32_MAX) {
      const PendingFamily& f = pending[family];
      if (f.founder != &desc && f.founder->help != desc.help) {
        return fmt::format("collected metric {} {} has help {} but should have {}", desc.fq_name,
                           SampleText(m), units::Quote(desc.help), units::Quote(f.founder->help));
      }
      if (f.type != m.type) {
        return fmt::format("collected metric {} {} {}", desc.fq_name, SampleText(m),
                           ShouldBe(f.type));
      }
    } else {
      if (m.type == MetricType::kSummary || m.type == MetricType::kHistogram) {
        return fmt::format("empty metric collected: {}", SampleText(m));
      }
      family = static_cast<std::uint32_t>(pending.size());
      pending.push_back(PendingFamily{&desc, m.type, {}});
      by_name.emplace(desc.fq_name, family);
    }
    last_desc = &desc;
    last_family = family;

    const std::string_view name = desc.fq_name;
    std::string_view previous;
    for (std::size_t i = 0; i < m.labels.size(); ++i) {
      const LabelPair& label = m.labels[i];
      if (i > 0 && label.name == previous) {
        return fmt::format(
            "collected metric {} {{ {}}} has two or more labels with the same name: {}",
            units::Quote(name), SampleText(m), label.name);
      }
      if (!IsValidLabelName(label.name)) {
        return fmt::format("collected metric {} {{ {}}} has a label with an invalid name: {}",
                           units::Quote(name), SampleText(m), label.name);
      }
      if (!units::IsValidUtf8(label.value)) {
        return fmt::format(
            "collected metric {} {{ {}}} has a label named {} whose value is not utf8: {}",
            units::Quote(name), SampleText(m), units::Quote(label.name), units::Quote(label.value));
      }
      previous = label.name;
    }

    const bool fresh = seen.Insert(SampleHash(family, m.labels), index, [&](std::uint32_t other) {
      return family_of[other] == family && metrics[other].labels == m.labels;
    });
    if (!fresh) {
      return fmt::format(
          "collected metric {} {{ {}}} was collected before with the same name and label values",
          units::Quote(name), SampleText(m));
    }
    family_of[index] = family;
    pending[family].members.push_back(index);
    return {};
  };

  for (std::uint32_t i = 0; i < metrics.size(); ++i) {
    if (std::string error = check(i); !error.empty()) errors.push_back(std::move(error));
  }

  GatherResult result;
  result.families.reserve(pending.size());
  for (const PendingFamily& f : pending) {
    if (f.members.empty()) continue;
    MetricFamily& family = result.families.emplace_back();
    family.name = f.founder->fq_name;
    family.help = f.founder->help;
    family.type = f.type;
    family.samples.reserve(f.members.size());
    for (const std::uint32_t index : f.members) {
      family.samples.push_back(Sample{std::move(metrics[index].labels), metrics[index].value});
    }
    std::ranges::stable_sort(family.samples, LessSample);
  }
  std::ranges::sort(result.families, {}, &MetricFamily::name);

  if (errors.size() == 1) {
    result.error = Error(std::move(errors.front()));
  } else if (errors.size() > 1) {
    std::string joined = fmt::format("{} error(s) occurred:", errors.size());
    for (const std::string& error : errors) {
      joined += "\n* ";
      joined += error;
    }
    result.error = Error(std::move(joined));
  }
  return result;
}

}  // namespace

Result<void> Registry::Register(std::shared_ptr<Collector> collector) {
  const std::vector<std::shared_ptr<const Desc>> descs = collector->Describe();

  std::lock_guard lock(mu_);
  std::set<std::string> ids;
  std::map<std::string_view, const Desc*> new_dims;
  std::optional<Error> duplicate;
  for (const auto& desc : descs) {
    if (auto checked = CheckDesc(*desc); !checked) {
      return Fail(
          fmt::format("descriptor {} is invalid: {}", DescText(*desc), checked.error().message()));
    }
    if (descs_.contains(desc->fq_name)) {
      duplicate = Error(fmt::format(
          "descriptor {} already exists with the same fully-qualified name and const label values",
          DescText(*desc)));
    }
    ids.insert(desc->fq_name);
    if (auto it = descs_.find(desc->fq_name); it != descs_.end()) {
      if (!SameDimensions(*it->second, *desc)) {
        return Fail(
            fmt::format("a previously registered descriptor with the same fully-qualified name as "
                        "{} has different label names or a different help string",
                        DescText(*desc)));
      }
    } else if (auto seen = new_dims.find(desc->fq_name); seen != new_dims.end()) {
      if (!SameDimensions(*seen->second, *desc)) {
        return Fail(
            fmt::format("descriptors reported by collector have inconsistent label names or help "
                        "strings for the same fully-qualified name, offending descriptor: {}",
                        DescText(*desc)));
      }
    } else {
      new_dims.emplace(desc->fq_name, desc.get());
    }
  }

  if (ids.empty()) {
    collectors_.push_back(std::move(collector));
    return {};
  }
  std::vector<std::string> id(ids.begin(), ids.end());
  if (std::ranges::find(collector_ids_, id) != collector_ids_.end()) {
    return Fail("duplicate metrics collector registration attempted");
  }
  if (duplicate) return std::unexpected(std::move(*duplicate));

  for (const auto& desc : descs) descs_.try_emplace(desc->fq_name, desc);
  collector_ids_.push_back(std::move(id));
  collectors_.push_back(std::move(collector));
  return {};
}

std::vector<std::shared_ptr<Collector>> Registry::Snapshot() const {
  std::lock_guard lock(mu_);
  return collectors_;
}

boost::asio::awaitable<GatherResult> Registry::Gather(
    std::chrono::steady_clock::time_point deadline) {
  const std::vector<std::shared_ptr<Collector>> collectors = Snapshot();
  Sink sink(deadline);
  for (const auto& collector : collectors) co_await collector->Collect(sink);
  co_return Assemble(sink.metrics());
}

}  // namespace brannock::prom
