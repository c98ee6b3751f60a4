#include "internal/metrics/service_list_decoder.h"

#include <utility>

namespace brannock::metrics {
namespace {

enum Member : std::size_t {
  kSpec,
  kName,
  kTaskTemplate,
  kContainerSpec,
  kImage,
  kMode,
  kReplicated,
  kReplicas,
};

constexpr ListMember kMembers[] = {
    {"Spec", JsonKind::kObject},
    {"Spec.Name", JsonKind::kString},
    {"Spec.TaskTemplate", JsonKind::kObject},
    {"Spec.TaskTemplate.ContainerSpec", JsonKind::kObject},
    {"Spec.TaskTemplate.ContainerSpec.Image", JsonKind::kString},
    {"Spec.Mode", JsonKind::kObject},
    {"Spec.Mode.Replicated", JsonKind::kObject},
    {"Spec.Mode.Replicated.Replicas", JsonKind::kUint64},
};

constexpr ListSchema kSchema{.list = "service list", .element = "service", .members = kMembers};

// As Go decodes into the engine's types: null leaves a plain field as it was and clears a
// pointer; an object met for a pointer field allocates it.
void ApplyService(SwarmService& service, std::size_t member, ListValue& value) {
  using Event = ListValue::Event;
  switch (member) {
    case kName:
      if (value.event == Event::kString) service.name = std::move(value.text);
      break;
    case kContainerSpec:
      if (value.event == Event::kNull) {
        service.containerImage.reset();
      } else if (!service.containerImage) {
        service.containerImage.emplace();
      }
      break;
    case kImage:
      if (value.event == Event::kString) service.containerImage = std::move(value.text);
      break;
    case kReplicated:
      service.replicated = value.event == Event::kObject;
      if (!service.replicated) service.replicas.reset();
      break;
    case kReplicas:
      if (value.event == Event::kNull) {
        service.replicas.reset();
      } else {
        service.replicas = value.number;
      }
      break;
    default:  // containers on the way
      break;
  }
}

}  // namespace

ServiceListDecoder::ServiceListDecoder() : ListDecoder<SwarmService>(kSchema, &ApplyService) {}

}  // namespace brannock::metrics
