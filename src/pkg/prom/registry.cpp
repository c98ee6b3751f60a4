#include "pkg/prom/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <expected>
#include <iterator>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "pkg/prom/go_text.h"
#include "pkg/prom/proto_text.h"
#include "pkg/units/quote.h"
#include "pkg/units/utf8.h"
#include "pkg/utils/memory.h"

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

// The one-line form of a sample in gather errors, as the Go client prints a collected metric:
// label:<name:"service_name" value:"web" > gauge:<value:1 >
// (every field followed by a blank). Summaries and histograms carry no value in this model.
std::string SampleText(const std::vector<LabelPair>& labels, MetricType type, double value) {
  std::string out;
  for (const LabelPair& label : labels) {
    out += "label:<name:";
    AppendProtoQuotedAscii(out, label.name);
    out += " value:";
    AppendProtoQuotedAscii(out, label.value);
    out += " > ";
  }
  const MetricTypeInfo& info = TypeInfo(type);
  if (info.single_value) {
    out += info.value_field;
    out += ":<value:";
    if (std::isnan(value)) {
      out += "nan";
    } else if (std::isinf(value)) {
      out += value > 0 ? "inf" : "-inf";
    } else {
      AppendGoFloat(out, value);
    }
    out += " > ";
  }
  return out;
}

std::string SampleText(const Metric& m) { return SampleText(m.labels, m.type, m.value); }

std::string SampleText(SampleRef sample, MetricType type) {
  std::vector<LabelPair> labels;
  for (std::size_t i = 0; i < sample.size(); ++i) {
    labels.push_back({std::string(sample.label_name(i)), std::string(sample.label_value(i))});
  }
  return SampleText(labels, type, sample.value());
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

struct PendingFamily {
  // Name and help of the family, owned by the collected metrics: read only until they are freed.
  const Desc* founder;
  MetricType type;
  // Samples that passed the per-sample checks, in arrival order, copied out of the collected
  // metrics; and the arrival index of each in the whole gather, for error order.
  Samples arrivals = {};
  std::vector<std::uint32_t> arrival_index = {};
  // Bytes that the first label values of all arrivals with labels share at their start: the sort
  // keys look past them. `first` is the arrival whose first value they are measured against.
  std::size_t common = SIZE_MAX;
  std::uint32_t first = 0;

  // Narrows `common` to what `value`, the first label value of arrival `index`, shares with the
  // first value measured.
  void ShareStart(std::uint32_t index, std::string_view value) {
    if (common == SIZE_MAX) {
      first = index;
      common = value.size();
      return;
    }
    const std::string_view start = arrivals[first].label_value(0);
    const std::size_t n = std::min(common, value.size());
    common = static_cast<std::size_t>(
        std::ranges::mismatch(start.substr(0, n), value.substr(0, n)).in1 - start.begin());
  }
};

// A sample's place in its family's order: label count, then the label values in label-name order,
// then arrival. The two prefix words hold 16 bytes of the first value right after the family's
// common prefix, big-endian and zero-padded, so that most comparisons never reach the strings.
struct SortKey {
  std::uint64_t prefix_high;
  std::uint64_t prefix_low;
  std::uint32_t size;
  std::uint32_t index;  // of the sample among its family's arrivals
};

std::uint64_t BigEndian(const unsigned char* bytes) {
  std::uint64_t word = 0;
  for (int i = 0; i < 8; ++i) word = word << 8 | bytes[i];
  return word;
}

SortKey MakeSortKey(SampleRef sample, std::size_t skip, std::uint32_t index) {
  unsigned char bytes[16] = {};
  if (sample.size() > 0) {
    const std::string_view value = sample.label_value(0);
    if (skip < value.size()) {
      std::memcpy(bytes, value.data() + skip, std::min<std::size_t>(16, value.size() - skip));
    }
  }
  return SortKey{BigEndian(bytes), BigEndian(bytes + 8), static_cast<std::uint32_t>(sample.size()),
                 index};
}

// Compares the label values of two samples with the same label count, the first value from byte
// `skip` on (both share the bytes before it). Out of line: the sort reaches it only on equal key
// prefixes.
[[gnu::noinline]] int CompareValues(SampleRef a, SampleRef b, std::size_t skip) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::string_view x = a.label_value(i).substr(i == 0 ? skip : 0);
    const std::string_view y = b.label_value(i).substr(i == 0 ? skip : 0);
    if (const int c = x.compare(y); c != 0) return c;
  }
  return 0;
}

// Orders the keys of one family's arrivals.
class KeyOrder {
 public:
  KeyOrder(const Samples& samples, std::size_t skip) : samples_(samples), skip_(skip) {}

  std::size_t skip() const { return skip_; }

  // Three-way comparison of the values of two keyed samples.
  int Compare(const SortKey& a, const SortKey& b) const {
    if (a.size != b.size) return a.size < b.size ? -1 : 1;
    if (a.prefix_high != b.prefix_high) return a.prefix_high < b.prefix_high ? -1 : 1;
    if (a.prefix_low != b.prefix_low) return a.prefix_low < b.prefix_low ? -1 : 1;
    return CompareValues(samples_[a.index], samples_[b.index], skip_);
  }

  // The family order: values, then arrival.
  bool operator()(const SortKey& a, const SortKey& b) const {
    const int c = Compare(a, b);
    return c != 0 ? c < 0 : a.index < b.index;
  }

 private:
  const Samples& samples_;
  std::size_t skip_;
};

// Sorts keys of samples with the same label count: a stable radix sort on the first 8 prefix bytes
// (bytes all keys share cost one counting pass and no move), then the comparison sort within
// each run of equal bytes. Keys arrive in index order, which the radix passes keep.
void SortSameSizeKeys(std::vector<SortKey>& keys, const KeyOrder& less) {
  std::vector<SortKey> buffer(keys.size());
  for (int shift = 0; shift < 64; shift += 8) {
    std::array<std::uint32_t, 256> counts{};
    for (const SortKey& key : keys) ++counts[(key.prefix_high >> shift) & 0xFF];
    if (std::ranges::find(counts, keys.size()) != counts.end()) continue;
    std::uint32_t offset = 0;
    for (std::uint32_t& count : counts) offset += std::exchange(count, offset);
    for (const SortKey& key : keys) buffer[counts[(key.prefix_high >> shift) & 0xFF]++] = key;
    keys.swap(buffer);
  }
  for (auto run = keys.begin(); run != keys.end();) {
    const auto end = std::find_if(
        run, keys.end(), [&](const SortKey& key) { return key.prefix_high != run->prefix_high; });
    if (end - run > 1) std::sort(run, end, less);
    run = end;
  }
}

// A gather of this many samples (a swarm of about 50,000 services) gives its memory back to the
// system when it is done.
constexpr std::size_t kReleaseAfterSamples = 100'000;

// The errors of one gather. However many samples fail, only the kMaxListed that arrived first are
// kept with their texts (made only for those); the rest are counted. A gather of a list that
// repeats one service a million times thus reports ten duplicates and a count, not a million.
class ErrorList {
 public:
  static constexpr std::size_t kMaxListed = 10;

  // Counts an error of the sample that arrived `index`-th; `text()` makes its text if it is kept.
  template <class MakeText>
  void Add(std::uint32_t index, MakeText&& text) {
    ++total_;
    if (kept_.size() < kMaxListed) {
      kept_.push_back({index, text()});
      return;
    }
    auto latest = std::ranges::max_element(kept_, {}, &Entry::index);
    if (index < latest->index) *latest = {index, text()};
  }

  // One error as it is, several as "N error(s) occurred:" and a line each in arrival order, then
  // "and N more errors" for those not kept; nullopt when there is none.
  std::optional<Error> Join() && {
    if (total_ == 0) return std::nullopt;
    if (total_ == 1) return Error(std::move(kept_.front().text));
    std::ranges::sort(kept_, {}, &Entry::index);
    std::string joined = fmt::format("{} error(s) occurred:", total_);
    for (const Entry& e : kept_) {
      joined += "\n* ";
      joined += e.text;
    }
    if (total_ > kept_.size()) joined += fmt::format("\nand {} more errors", total_ - kept_.size());
    return Error(std::move(joined));
  }

 private:
  struct Entry {
    std::uint32_t index;  // arrival order of the failing sample
    std::string text;
  };
  std::vector<Entry> kept_;
  std::size_t total_ = 0;
};

// The order of the arrivals of `family` (named `name`) by their labels, as arrival indexes.
// Samples with the same labels (names and values) as an earlier one are duplicates: they are left
// out and their errors added to `errors`. The sort finds them: equal labels make equal keys, so a
// duplicate sits in the run of equal values that holds its original, after it.
std::vector<std::uint32_t> SortedOrder(const PendingFamily& family, std::string_view name,
                                       ErrorList& errors) {
  const Samples& arrivals = family.arrivals;
  const KeyOrder less(arrivals, family.common == SIZE_MAX ? 0 : family.common);
  std::vector<SortKey> keys;
  keys.reserve(arrivals.size());
  bool same_size = true;
  for (std::uint32_t i = 0; i < arrivals.size(); ++i) {
    keys.push_back(MakeSortKey(arrivals[i], less.skip(), i));
    same_size = same_size && keys[i].size == keys[0].size;
  }
  if (same_size) {
    SortSameSizeKeys(keys, less);
  } else {
    std::ranges::sort(keys, less);
  }

  // Arrival indexes of the kept samples, in family order.
  std::vector<std::uint32_t> order;
  order.reserve(keys.size());
  std::size_t run = 0;  // first sample of the current run of equal values in `order`
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const SortKey& key = keys[k];
    if (k == 0 || less.Compare(keys[k - 1], key) != 0) {
      run = order.size();
    } else {
      const auto earlier = std::ranges::find_if(
          order.begin() + static_cast<std::ptrdiff_t>(run), order.end(),
          [&](std::uint32_t i) { return arrivals.SameLabelNames(i, key.index); });
      if (earlier != order.end()) {
        errors.Add(family.arrival_index[key.index], [&] {
          return fmt::format(
              "collected metric {} {{ {}}} was collected before with the same name and label "
              "values",
              units::Quote(name), SampleText(arrivals[key.index], family.type));
        });
        continue;
      }
    }
    order.push_back(key.index);
  }
  return order;
}

}  // namespace

// Per family name, the labels of the samples a gather sorted, in arrival order, and the order it
// sorted them into; only sorts that left no duplicate out are kept. Every member runs under mu_,
// from any gather.
class SortOrders {
 public:
  // The order kept for `name` when `arrivals` carry, sample by sample, the labels it was kept with;
  // empty otherwise.
  std::vector<std::uint32_t> Find(std::string_view name, const Samples& arrivals) const {
    std::lock_guard lock(mu_);
    const auto it = orders_.find(name);
    if (it == orders_.end() || !it->second.arrivals.SameLabels(arrivals)) return {};
    return it->second.order;
  }

  // Keeps `order` for `name`'s `arrivals` (copied), in place of what was kept for it.
  void Keep(std::string_view name, const Samples& arrivals, std::vector<std::uint32_t> order) {
    Entry entry{.arrivals = arrivals, .order = std::move(order)};
    std::lock_guard lock(mu_);
    orders_.insert_or_assign(std::string(name), std::move(entry));
  }

  // Forgets every family but those named in `families`; all of them when it is empty.
  void KeepOnly(const std::vector<MetricFamily>& families) {
    std::lock_guard lock(mu_);
    std::erase_if(orders_, [&](const auto& entry) {
      return !std::ranges::binary_search(families, entry.first, {}, &MetricFamily::name);
    });
  }

 private:
  struct Entry {
    Samples arrivals;
    std::vector<std::uint32_t> order;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> orders_;
};

namespace {

// Sorts the arrivals of `family` into `out`, dropping duplicates into `errors`, or takes the order
// `orders` kept for the same labels (then there is none). A sort that dropped nothing is kept in
// `orders` when `remember`. The arrivals become the sorted samples.
void SortFamily(PendingFamily& family, MetricFamily& out, ErrorList& errors, SortOrders& orders,
                bool remember) {
  std::vector<std::uint32_t> order = orders.Find(out.name, family.arrivals);
  if (order.empty()) {
    order = SortedOrder(family, out.name, errors);
    if (remember && order.size() == family.arrivals.size()) {
      orders.Keep(out.name, family.arrivals, order);
    }
  }
  out.samples = std::move(family.arrivals);
  out.samples.Reorder(order);
  std::vector<std::uint32_t>().swap(family.arrival_index);
}

// True when the gather checks cannot refuse a sample of `batch` for its family alone: a type a
// family can have, and valid, distinct label names. (Counts and UTF-8 were checked as it was put.)
bool PassesFamilyChecks(const Sink::ConstBatch& batch) {
  return TypeInfo(batch.type).single_value && std::ranges::all_of(batch.names, IsValidLabelName) &&
         std::ranges::adjacent_find(batch.names) == batch.names.end();
}

// Which batches become their family as they stand: a batch of constant samples that is not empty,
// alone makes its family (no other batch and no Metric has its name) and passes the family checks.
std::vector<bool> DirectBatches(const std::vector<Metric>& metrics,
                                const std::vector<Sink::ConstBatch>& batches) {
  std::unordered_set<std::string_view> metric_names;
  const Desc* previous_desc = nullptr;
  for (const Metric& m : metrics) {
    if (m.desc.get() == previous_desc) continue;
    previous_desc = m.desc.get();
    metric_names.insert(m.desc->fq_name);
  }
  std::unordered_map<std::string_view, std::uint32_t> batches_named;
  for (const Sink::ConstBatch& batch : batches) ++batches_named[batch.desc->fq_name];
  std::vector<bool> direct(batches.size());
  for (std::size_t b = 0; b < batches.size(); ++b) {
    const std::string_view name = batches[b].desc->fq_name;
    direct[b] = batches_named[name] == 1 && !metric_names.contains(name) &&
                PassesFamilyChecks(batches[b]) && !batches[b].samples.empty();
  }
  return direct;
}

// Moves the samples of every batch that is not `direct` out of it and into the sink's Metrics,
// then puts the Metrics in arrival order. Returns the arrival number of each Metric, ascending.
std::vector<std::uint32_t> SplitBatches(Sink& sink, const std::vector<bool>& direct) {
  std::vector<Metric>& metrics = sink.metrics();
  std::vector<Sink::ConstBatch>& batches = sink.batches();
  std::vector<std::uint32_t> arrival = sink.metric_arrivals();
  for (std::size_t b = 0; b < batches.size(); ++b) {
    if (direct[b]) continue;
    for (std::size_t i = 0; i < batches[b].samples.size(); ++i) {
      metrics.push_back(batches[b].At(i));
      arrival.push_back(batches[b].arrivals[i]);
    }
    batches[b].samples = Samples();
  }
  if (!std::ranges::is_sorted(arrival)) {
    std::vector<std::uint32_t> by_arrival(arrival.size());
    std::iota(by_arrival.begin(), by_arrival.end(), 0U);
    std::ranges::sort(by_arrival, {}, [&](std::uint32_t i) { return arrival[i]; });
    std::vector<Metric> sorted;
    sorted.reserve(metrics.size());
    for (const std::uint32_t i : by_arrival) sorted.push_back(std::move(metrics[i]));
    metrics.swap(sorted);
    std::ranges::sort(arrival);
  }
  return arrival;
}

// The error text of a sample whose labels (sorted by name) break a rule: a name twice, an
// invalid name, a value that is not UTF-8. Empty when they pass.
std::string CheckLabels(const Metric& m) {
  const std::string_view name = m.desc->fq_name;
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
  return {};
}

// The families of one gather while its samples are checked one by one in arrival order: the first
// sample of a name founds its family (even when its labels then fail), and every later sample of
// that name is checked against the founder's help and type.
class FamilyChecker {
 public:
  // Sorts `m`'s labels, checks it and, when it passes, copies it into its family as having
  // arrived `arrival`-th in the gather. The error text of the first check it fails, else empty.
  std::string Check(Metric& m, std::uint32_t arrival) {
    SortLabels(m.labels);
    auto family = FamilyOf(m);
    if (!family) return std::move(family.error());
    if (std::string error = CheckLabels(m); !error.empty()) return error;
    PendingFamily& f = pending_[*family];
    if (!m.labels.empty()) {
      f.ShareStart(static_cast<std::uint32_t>(f.arrivals.size()), m.labels.front().value);
    }
    f.arrivals.Add(m.labels, m.value);
    f.arrival_index.push_back(arrival);
    return {};
  }

  // Makes a family of a direct batch (see DirectBatches), taking its samples.
  void Adopt(Sink::ConstBatch& batch) {
    PendingFamily& f =
        pending_.emplace_back(PendingFamily{.founder = batch.desc.get(), .type = batch.type});
    f.arrivals = std::move(batch.samples);
    f.arrival_index = std::move(batch.arrivals);
    if (!batch.names.empty()) {
      for (std::uint32_t i = 0; i < f.arrivals.size(); ++i) {
        f.ShareStart(i, f.arrivals[i].label_value(0));
      }
    }
  }

  // In founding order: those of checked samples first, then the adopted batches.
  std::vector<PendingFamily>& families() { return pending_; }

 private:
  // The index of `m`'s family, founded now when `m` is the first of its name; the error text
  // when `m` disagrees with the founder's help or type, or cannot found a family.
  std::expected<std::uint32_t, std::string> FamilyOf(const Metric& m) {
    const Desc& desc = *m.desc;
    std::uint32_t family = UINT32_MAX;
    if (&desc == last_desc_) {
      family = last_family_;
    } else if (auto it = by_name_.find(desc.fq_name); it != by_name_.end()) {
      family = it->second;
    }
    if (family != UINT32_MAX) {
      const PendingFamily& f = pending_[family];
      if (f.founder != &desc && f.founder->help != desc.help) {
        return std::unexpected(fmt::format("collected metric {} {} has help {} but should have {}",
                                           desc.fq_name, SampleText(m), units::Quote(desc.help),
                                           units::Quote(f.founder->help)));
      }
      if (f.type != m.type) {
        return std::unexpected(fmt::format("collected metric {} {} {}", desc.fq_name, SampleText(m),
                                           TypeInfo(f.type).should_be));
      }
    } else {
      if (!TypeInfo(m.type).single_value) {
        return std::unexpected(fmt::format("empty metric collected: {}", SampleText(m)));
      }
      family = static_cast<std::uint32_t>(pending_.size());
      pending_.push_back(PendingFamily{.founder = &desc, .type = m.type});
      by_name_.emplace(desc.fq_name, family);
    }
    last_desc_ = &desc;
    last_family_ = family;
    return family;
  }

  std::vector<PendingFamily> pending_;
  std::unordered_map<std::string_view, std::uint32_t> by_name_;
  // The descriptor of the last sample that found its family, and that family: samples of one
  // descriptor mostly come in a row.
  const Desc* last_desc_ = nullptr;
  std::uint32_t last_family_ = 0;
};

// The gather's result: the families that kept a sample, each sorted (dropping duplicates into
// `errors`), in name order. `metrics` own the descriptors that name the families their samples
// founded; they are freed once those names are copied, before the sorts allocate.
GatherResult SortFamilies(std::vector<PendingFamily>& pending, std::vector<Metric>& metrics,
                          ErrorList errors, SortOrders& orders) {
  GatherResult result;
  result.families.reserve(pending.size());
  for (const PendingFamily& f : pending) {
    if (f.arrivals.empty()) continue;
    MetricFamily& family = result.families.emplace_back();
    family.name = f.founder->fq_name;
    family.help = f.founder->help;
    family.type = f.type;
  }
  // What is left of the collected metrics (descriptor references, emptied label vectors) goes
  // before the sort allocates the sorted samples.
  std::vector<Metric>().swap(metrics);

  // The orders of a gather so large that it gives its memory back are not kept either.
  std::size_t samples = 0;
  for (const PendingFamily& f : pending) samples += f.arrivals.size();
  const bool remember = samples < kReleaseAfterSamples;
  std::size_t next = 0;
  for (PendingFamily& f : pending) {
    if (!f.arrivals.empty()) SortFamily(f, result.families[next++], errors, orders, remember);
  }
  std::ranges::sort(result.families, {}, &MetricFamily::name);
  orders.KeepOnly(remember ? result.families : std::vector<MetricFamily>{});
  result.error = std::move(errors).Join();
  return result;
}

// Checks the samples of one gather in arrival order, then builds the sorted families.
//
// A batch of constant samples that alone makes its family and passes the family checks becomes
// that family as it stands. Every other sample (Metrics, and the samples of the batches that share
// a name or fail a check, turned into Metrics) goes through the checks one by one in arrival
// order, as the first sample of each name founds the family the others are checked against.
GatherResult Assemble(Sink& sink, SortOrders& orders) {
  const std::vector<bool> direct = DirectBatches(sink.metrics(), sink.batches());
  const std::vector<std::uint32_t> arrival = SplitBatches(sink, direct);
  std::vector<Metric>& metrics = sink.metrics();
  FamilyChecker checker;
  ErrorList errors;
  // Each metric's labels go as soon as it is checked (its accepted values are copied into its
  // family by then), so the collected and the compact forms never both exist whole; descriptors
  // stay, as families and the checks of later samples know them by address.
  for (std::uint32_t i = 0; i < metrics.size(); ++i) {
    if (std::string error = checker.Check(metrics[i], arrival[i]); !error.empty()) {
      errors.Add(arrival[i], [&] { return std::move(error); });
    }
    std::vector<LabelPair>().swap(metrics[i].labels);
  }
  std::vector<Sink::ConstBatch>& batches = sink.batches();
  for (std::size_t b = 0; b < batches.size(); ++b) {
    if (direct[b]) checker.Adopt(batches[b]);
  }
  return SortFamilies(checker.families(), metrics, std::move(errors), orders);
}

}  // namespace

Registry::Registry() : sort_orders_(std::make_unique<SortOrders>()) {}

Registry::~Registry() = default;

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
  GatherResult result;
  std::size_t collected = 0;
  {
    Sink sink(deadline);
    for (const auto& collector : collectors) co_await collector->Collect(sink);
    collected = sink.metrics().size();
    for (const Sink::ConstBatch& batch : sink.batches()) collected += batch.samples.size();
    result = Assemble(sink, *sort_orders_);
  }
  // The allocator keeps what an ordinary scrape frees for the next one; what a far larger gather
  // (and the engine answer behind it) used would otherwise stay resident for good.
  if (collected >= kReleaseAfterSamples) utils::ReleaseFreeMemory();
  co_return result;
}

}  // namespace brannock::prom
