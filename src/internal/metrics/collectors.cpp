#include "internal/metrics/collectors.h"

#include <algorithm>
#include <iterator>
#include <set>

#include "pkg/logger/log.h"
#include "pkg/units/utf8.h"

namespace brannock::metrics {
namespace {

// Deliberately never destroyed: scrapes on other threads may still read it while the process
// exits.
ScrapePlan& Plan() {
  static auto* plan = new ScrapePlan();
  return *plan;
}

// One "_" for each character (not byte) outside [a-zA-Z0-9_], as a regular expression over the
// key's characters replaces them.
std::string SanitizedLabelName(std::string_view key) {
  std::string name = "label_";
  while (!key.empty()) {
    const auto [rune, size] = units::DecodeRune(key);
    const bool valid = (rune >= 'a' && rune <= 'z') || (rune >= 'A' && rune <= 'Z') ||
                       (rune >= '0' && rune <= '9') || rune == '_';
    name += valid ? static_cast<char>(rune) : '_';
    key.remove_prefix(static_cast<std::size_t>(size));
  }
  return name;
}

std::string JoinNames(std::span<const std::string_view> names) {
  std::string joined;
  for (const std::string_view name : names) {
    if (!joined.empty()) joined += ", ";
    joined += name;
  }
  return joined;
}

}  // namespace

ParsedCollectors ParseCollectors(std::span<const std::string> names) {
  ParsedCollectors parsed;
  for (const std::string& name : names) {
    const auto it = std::ranges::find(kCollectorNames, name);
    if (it == std::end(kCollectorNames)) {
      parsed.unknown.push_back(name);
    } else {
      parsed.set.add(static_cast<Collector>(it - std::begin(kCollectorNames)));
    }
  }
  return parsed;
}

std::vector<LabelName> ServiceLabelNames(std::span<const std::string> keys) {
  const std::set<std::string> sorted(keys.begin(), keys.end());
  std::vector<LabelName> names;
  std::set<std::string> taken;
  for (const std::string& key : sorted) {
    if (key.empty()) continue;
    const std::string base = SanitizedLabelName(key);
    std::string name = base;
    for (int n = 1; taken.contains(name); ++n) name = base + "_conflict" + std::to_string(n);
    taken.insert(name);
    names.push_back({.key = key, .name = std::move(name)});
  }
  return names;
}

void EnableCollectors(std::span<const std::string> names,
                      std::span<const std::string> service_labels) {
  ParsedCollectors parsed = ParseCollectors(names);
  for (const std::string& unknown : parsed.unknown) {
    BLOG_ERROR("unknown collector \"{}\" in collectors, left out; the collectors are: {}", unknown,
               JoinNames(kCollectorNames));
  }
  ScrapePlan& plan = Plan();
  plan = ScrapePlan{};
  plan.collectors = parsed.set;
  if (plan.collectors.empty()) return;

  if (plan.collectors.has(Collector::kServiceMeta)) plan.labels = ServiceLabelNames(service_labels);
  for (const LabelName& label : plan.labels) {
    if (label.name != SanitizedLabelName(label.key)) {
      BLOG_WARN("service label \"{}\" is shown as {}: another label of service_labels took {}",
                label.key, label.name, SanitizedLabelName(label.key));
    }
  }
  const CollectorSet& on = plan.collectors;
  if (on.has(Collector::kServiceStatus) || on.has(Collector::kServiceUpdate) ||
      on.has(Collector::kServiceMeta) || on.has(Collector::kTasks)) {
    std::vector<std::string> keys;
    for (const LabelName& label : plan.labels) keys.push_back(label.key);
    plan.serviceSchema = std::make_unique<HealthServiceSchema>(std::move(keys));
  }
  plan.families = std::make_unique<HealthFamilies>(plan.labels);
}

const ScrapePlan& CurrentScrapePlan() { return Plan(); }

}  // namespace brannock::metrics
