// service_meta: each service's mode, creation and change times, and the values of the
// allow-listed labels (service_labels).

#include <vector>

#include "internal/metrics/collector.h"

namespace brannock::metrics {
namespace {

// Empty for kUnknown, which Emit reads as "leave the mode series out"; the other modes give the
// value of the mode label.
std::string_view ModeName(ServiceMode mode) {
  switch (mode) {
    case ServiceMode::kReplicated:
      return "replicated";
    case ServiceMode::kGlobal:
      return "global";
    case ServiceMode::kReplicatedJob:
      return "replicated-job";
    case ServiceMode::kGlobalJob:
      return "global-job";
    case ServiceMode::kUnknown:
      break;
  }
  return {};
}

// service_name comes first, then the labels in the order given. Emit fills its values by the same
// positions, so both orders must change together.
baseMetrics LabelsFamily(std::span<const LabelName> label_names) {
  std::vector<std::string> names{"service_name"};
  for (const LabelName& label : label_names) names.push_back(label.name);
  return NewBaseMetrics("swarm_service_labels", "Allow-listed labels of this service",
                        std::move(names));
}

struct Families {
  explicit Families(std::span<const LabelName> label_names)
      : labels(LabelsFamily(label_names)), label_count(label_names.size()) {}

  baseMetrics mode = NewBaseMetrics("swarm_service_mode", "Scheduling mode of this service",
                                    {"service_name", "mode"});
  baseMetrics created = NewBaseMetrics("swarm_service_created_timestamp_seconds",
                                       "When this service was created", {"service_name"});
  baseMetrics updated = NewBaseMetrics("swarm_service_updated_timestamp_seconds",
                                       "When this service was last changed", {"service_name"});
  baseMetrics labels;
  std::size_t label_count;  // each service's label values come in this order
};

class Scrape final : public CollectorScrape {
 public:
  explicit Scrape(const Families& f) : f_(f) {}

  void Emit(prom::Sink& sink, const ScrapeLists& lists) override {
    // One buffer serves all services: slot 0 is the service name, slot 1 + i the value of label i.
    // Two labels make three slots, matching the names from LabelsFamily.
    std::vector<std::string_view> values(1 + f_.label_count);
    for (const SwarmService& service : lists.services) {
      const ServiceHealth& health = HealthOf(service);
      const std::string_view name[] = {service.name};
      if (const std::string_view mode = ModeName(service.Mode()); !mode.empty()) {
        f_.mode.collect(sink, 1, {service.name, mode});
      }
      // A time that is absent yields no sample, rather than a 0 that would read as 1970.
      if (health.createdAt) f_.created.collect(sink, *health.createdAt, name);
      if (health.updatedAt) f_.updated.collect(sink, *health.updatedAt, name);
      values[0] = service.name;
      for (std::size_t i = 0; i < f_.label_count; ++i) {
        // Each slot is rewritten for each service, so no value of the previous one remains. With
        // three labels but two values held, values[3] becomes the empty string.
        values[1 + i] = i < health.labels.size() ? std::string_view(health.labels[i]) : "";
      }
      f_.labels.collect(sink, 1, values);
    }
  }

 private:
  // Held by reference, so the families must outlive the scrape.
  const Families& f_;
};

}  // namespace

std::unique_ptr<SwarmCollector> NewServiceMetaCollector(const CollectorOptions& options) {
  using F = ServiceField;
  // Label values are asked for only when the allow-list has entries; the three mode fields are
  // listed beside the two times because Emit calls Mode().
  return std::make_unique<FamiliesCollector<Families, Scrape>>(
      ListNeeds{.serviceFields = {F::kCreatedAt, F::kUpdatedAt, F::kGlobal, F::kReplicatedJob,
                                  F::kGlobalJob},
                .serviceLabels = !options.serviceLabels.empty()},
      options.serviceLabels);
}

}  // namespace brannock::metrics
