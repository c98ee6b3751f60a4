#pragma once

#include <string>
#include <vector>

#include "internal/metrics/list_decoder.h"
#include "internal/metrics/swarm_service.h"

namespace brannock::metrics {

// What is read of each service for the swarm health collectors: besides the name, image and
// replicas, the ID, mode, times, task counts, update status and the values of the allow-listed
// labels. Made once at set-up; not copyable, since the schema refers to its own members.
class HealthServiceSchema {
 public:
  explicit HealthServiceSchema(std::vector<std::string> label_keys);
  HealthServiceSchema(const HealthServiceSchema&) = delete;
  HealthServiceSchema& operator=(const HealthServiceSchema&) = delete;

  const ListSchema& schema() const { return schema_; }
  const std::vector<std::string>& labelKeys() const { return label_keys_; }

 private:
  std::vector<std::string> label_keys_;
  std::vector<ListMember> members_;
  ListSchema schema_;
};

// Decodes the engine's service list into SwarmServices while its bytes arrive: the name, image
// and replicas only, or everything `health` names.
class ServiceListDecoder : public ListDecoder<SwarmService> {
 public:
  ServiceListDecoder();
  explicit ServiceListDecoder(const HealthServiceSchema& health);
};

}  // namespace brannock::metrics
