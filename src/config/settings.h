#pragma once

#include <string>

namespace brannock::config {

// Docker Engine connection settings, read by the second pass over the configuration file.
struct Settings {
  std::string SwarmHost;  // YAML key swarm_host
};

}  // namespace brannock::config
