/*
 * Turns the configured collector names and label keys into a scrape plan: the collectors to run
 * and the merged set of lists and fields they need. Names are matched against a fixed table, each
 * match is made with the shared options, and its needs are kept at the same index as the
 * collector. Only then are the needs merged, after the collectors that can count from tasks have
 * been switched over. One plan serves the whole process; enabling collectors replaces it, and
 * readers get a reference to the current one.
 */
#include "internal/metrics/collectors.h"

#include <algorithm>
#include <set>

#include "pkg/logger/log.h"
#include "pkg/units/utf8.h"

namespace brannock::metrics {

// Each collector's maker, defined in the collector's own file.
std::unique_ptr<SwarmCollector> NewServiceStatusCollector(const CollectorOptions&);
std::unique_ptr<SwarmCollector> NewServiceUpdateCollector(const CollectorOptions&);
std::unique_ptr<SwarmCollector> NewServiceMetaCollector(const CollectorOptions&);
std::unique_ptr<SwarmCollector> NewTasksCollector(const CollectorOptions&);
std::unique_ptr<SwarmCollector> NewTaskFailuresCollector(const CollectorOptions&);
std::unique_ptr<SwarmCollector> NewNodesCollector(const CollectorOptions&);
std::unique_ptr<SwarmCollector> NewExporterCollector(const CollectorOptions&);

namespace {

// The order here is the order of the enabled collectors in a plan, whatever order the
// configuration names them in.
constexpr CollectorEntry kCollectors[] = {
    {"service_status", &NewServiceStatusCollector},  // running, desired, completed tasks
    {"service_update", &NewServiceUpdateCollector},  // rolling update state, times, message
    {"service_meta", &NewServiceMetaCollector},      // mode, times, allow-listed labels
    {"tasks", &NewTasksCollector},                   // tasks by observed state
    {"task_failures", &NewTaskFailuresCollector},    // failed tasks, counted once each
    {"nodes", &NewNodesCollector},                   // nodes and managers
    {"exporter", &NewExporterCollector},             // each engine request's outcome
};

// Deliberately never destroyed: scrapes on other threads may still read it while the process
// exits.
std::unique_ptr<ScrapePlan>& Plan() {
  // Starts as a default plan rather than null, so CurrentScrapePlan can dereference it before
  // EnableCollectors has run.
  static auto* plan = new std::unique_ptr<ScrapePlan>(std::make_unique<ScrapePlan>());
  return *plan;
}

// One "_" for each character (not byte) outside [a-zA-Z0-9_], as a regular expression over the
// key's characters replaces them.
std::string SanitizedLabelName(std::string_view key) {
  // The key "com.example.team" becomes "label_com_example_team". A two-byte "é" gives one
  // underscore, not two.
  std::string name = "label_";
  while (!key.empty()) {
    const auto [rune, size] = units::DecodeRune(key);
    const bool valid = (rune >= 'a' && rune <= 'z') || (rune >= 'A' && rune <= 'Z') ||
                       (rune >= '0' && rune <= '9') || rune == '_';
    // Valid characters are all ASCII, so the cast to char loses nothing.
    name += valid ? static_cast<char>(rune) : '_';
    key.remove_prefix(static_cast<std::size_t>(size));
  }
  return name;
}

std::string CollectorNames() {
  std::string joined;
  for (const CollectorEntry& entry : kCollectors) {
    if (!joined.empty()) joined += ", ";
    joined += entry.name;
  }
  return joined;
}

void LogRenamedLabels(std::span<const LabelName> labels) {
  for (const LabelName& label : labels) {
    // A name that differs from the plain sanitized one got a _conflict suffix in
    // ServiceLabelNames.
    if (label.name != SanitizedLabelName(label.key)) {
      BLOG_WARN("service label \"{}\" is shown as {}: another label of service_labels took {}",
                label.key, label.name, SanitizedLabelName(label.key));
    }
  }
}

// A collector that can count from the task list does so when another reads it anyway.
void CountFromTasks(ScrapePlan& plan) {
  // Looks at taskFields alone, before the loop below fills more of them: taskFieldsForTasks must
  // not by itself cause the task list to be read.
  const bool tasks_read =
      std::ranges::any_of(plan.needs, [](const ListNeeds& n) { return !n.taskFields.empty(); });
  if (!tasks_read) return;
  for (ListNeeds& needs : plan.needs) {
    if (!needs.serviceStatus || needs.taskFieldsForTasks.empty()) continue;
    needs.serviceFields.insert(needs.serviceFields.end(), needs.serviceFieldsForTasks.begin(),
                               needs.serviceFieldsForTasks.end());
    needs.taskFields = needs.taskFieldsForTasks;
    plan.countsFromTasks = true;
  }
}

// The lists and members the plan's collectors need, merged.
void MergeNeeds(ScrapePlan& plan, std::span<const LabelName> labels,
                std::span<const CollectorEntry* const> entries) {
  // Must come before the loop, which collects the fields this call adds.
  CountFromTasks(plan);
  std::vector<ServiceField> service_fields;
  std::vector<TaskField> task_fields;
  bool service_labels = false;
  for (std::size_t i = 0; i < plan.needs.size(); ++i) {
    const ListNeeds& needs = plan.needs[i];
    // Fields may repeat here: service_status and service_meta both ask for kGlobal, for example.
    service_fields.insert(service_fields.end(), needs.serviceFields.begin(),
                          needs.serviceFields.end());
    task_fields.insert(task_fields.end(), needs.taskFields.begin(), needs.taskFields.end());
    service_labels = service_labels || needs.serviceLabels;
    if (needs.serviceStatus && plan.serviceStatusBy.empty()) {
      // entries[i] belongs to needs[i] because MakeScrapePlan appends needs in the order of the
      // enabled entries. The first collector that asks for status gives its name.
      plan.serviceStatusBy = entries[i]->name;
    }
    plan.nodes = plan.nodes || needs.nodes;
  }
  if (!service_fields.empty() || service_labels) {
    std::vector<std::string> keys;
    if (service_labels) {
      // Keys keep the order of `labels`, since service_meta matches values to label names by
      // position.
      for (const LabelName& label : labels) keys.push_back(label.key);
    }
    plan.services = std::make_unique<ServiceSchema>(service_fields, std::move(keys));
  }
  // Left null when no collector reads tasks; Asks takes that as "do not ask for the task list".
  if (!task_fields.empty()) plan.tasks = std::make_unique<TaskSchema>(task_fields);
}

}  // namespace

std::span<const CollectorEntry> CollectorTable() { return kCollectors; }

bool ScrapePlan::Asks(EngineCall list) const {
  switch (list) {
    case EngineCall::kServices:
      return true;
    case EngineCall::kTasks:
      return tasks != nullptr;
    case EngineCall::kNodes:
      return nodes;
    case EngineCall::kLeader:
      return leaderOnly;
  }
  return false;
}

// Unknown names are kept in the order given, repeats included. Enabled entries come from a walk
// over the table, so {"tasks", "service_meta", "tasks"} gives service_meta, then tasks, once each.
// The pointers stay valid because the table is static.
ParsedCollectors ParseCollectors(std::span<const std::string> names) {
  ParsedCollectors parsed;
  for (const std::string& name : names) {
    if (std::ranges::find(kCollectors, name, &CollectorEntry::name) == std::end(kCollectors)) {
      parsed.unknown.push_back(name);
    }
  }
  for (const CollectorEntry& entry : kCollectors) {
    if (std::ranges::find(names, entry.name) != names.end()) parsed.enabled.push_back(&entry);
  }
  return parsed;
}

std::vector<LabelName> ServiceLabelNames(std::span<const std::string> keys) {
  // Sorting and removing duplicates makes the names depend on the set of keys, not on their order
  // in the configuration; otherwise reordering them could move a suffix to another label.
  const std::set<std::string> sorted(keys.begin(), keys.end());
  std::vector<LabelName> names;
  std::set<std::string> taken;
  for (const std::string& key : sorted) {
    if (key.empty()) continue;
    const std::string base = SanitizedLabelName(key);
    std::string name = base;
    // "a-b" sorts before "a.b", so they become label_a_b and label_a_b_conflict1. Suffixed names
    // count as taken too: a further key "a_b_conflict1" ends as label_a_b_conflict1_conflict1.
    for (int n = 1; taken.contains(name); ++n) name = base + "_conflict" + std::to_string(n);
    // Recorded before the move below empties `name`.
    taken.insert(name);
    names.push_back({.key = key, .name = std::move(name)});
  }
  return names;
}

std::unique_ptr<ScrapePlan> MakeScrapePlan(std::span<const std::string> names,
                                           std::span<const std::string> service_labels,
                                           bool leader_only) {
  const ParsedCollectors parsed = ParseCollectors(names);
  // An unknown name is logged and skipped; the known ones still run.
  for (const std::string& unknown : parsed.unknown) {
    BLOG_ERROR("unknown collector \"{}\" in collectors, left out; the collectors are: {}", unknown,
               CollectorNames());
  }
  auto plan = std::make_unique<ScrapePlan>();
  plan->leaderOnly = leader_only;
  // With nothing enabled the plan keeps leaderOnly but has no collectors and no schemas.
  if (parsed.enabled.empty()) return plan;
  const std::vector<LabelName> labels = ServiceLabelNames(service_labels);
  const CollectorOptions options{.serviceLabels = labels, .requests = plan->requests.get()};
  for (const CollectorEntry* entry : parsed.enabled) {
    plan->collectors.push_back(entry->make(options));
    // Pushed in step with collectors and parsed.enabled; MergeNeeds relies on the shared index.
    plan->needs.push_back(plan->collectors.back()->Needs());
  }
  MergeNeeds(*plan, labels, parsed.enabled);
  // Renamings matter only where a collector shows the labels.
  if (std::ranges::any_of(plan->needs, &ListNeeds::serviceLabels)) LogRenamedLabels(labels);
  return plan;
}

void EnableCollectors(std::span<const std::string> names,
                      std::span<const std::string> service_labels, bool leader_only) {
  // The new plan is complete before it replaces the old one, which is destroyed here together with
  // its collectors.
  Plan() = MakeScrapePlan(names, service_labels, leader_only);
}

// The reference holds only until the next EnableCollectors.
const ScrapePlan& CurrentScrapePlan() { return *Plan(); }

}  // namespace brannock::metrics
