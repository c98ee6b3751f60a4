#pragma once

#include "internal/metrics/list_decoder.h"
#include "internal/metrics/swarm_service.h"

namespace brannock::metrics {

// Decodes the engine's service list into SwarmServices while its bytes arrive.
class ServiceListDecoder : public ListDecoder<SwarmService> {
 public:
  ServiceListDecoder();
};

}  // namespace brannock::metrics
