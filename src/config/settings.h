#pragma once

#include <string>
#include <vector>

namespace brannock::config {

// Docker Engine connection settings, read by the second pass over the configuration file.
struct Settings {
  std::string SwarmHost{};                 // YAML key swarm_host
  std::vector<std::string> Collectors{};   // collectors: the opt-in collectors to enable
  std::vector<std::string> ServiceLabels{};  // service_labels: the labels service_meta shows
  bool LeaderOnly = false;  // leader_only: only the swarm leader's instance lists the swarm
};

}  // namespace brannock::config
