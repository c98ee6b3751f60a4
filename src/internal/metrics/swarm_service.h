#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brannock::metrics {

// The part of one engine service object that the program reads; every other member is ignored.
struct SwarmService {
  std::string name{};  // Spec.Name; empty when absent
  // Spec.TaskTemplate.ContainerSpec.Image: absent without a ContainerSpec, empty when the
  // ContainerSpec has no Image.
  std::optional<std::string> containerImage{};
  bool replicated = false;                  // Spec.Mode.Replicated is present and not null
  std::optional<std::uint64_t> replicas{};  // Spec.Mode.Replicated.Replicas

  friend bool operator==(const SwarmService&, const SwarmService&) = default;
};

}  // namespace brannock::metrics
