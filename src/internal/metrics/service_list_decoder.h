#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "internal/metrics/swarm_service.h"
#include "pkg/utils/error.h"

namespace brannock::metrics {

// Decodes the engine's service list (one JSON value: an array of service objects, or null) while
// its bytes arrive, keeping only the members of SwarmService: memory grows with the number of
// services and the length of their names and images, never with the rest of the body.
// Members are matched by their exact names. Type errors are reported only for the members read.
class ServiceListDecoder {
 public:
  ServiceListDecoder();
  ~ServiceListDecoder();
  ServiceListDecoder(const ServiceListDecoder&) = delete;
  ServiceListDecoder& operator=(const ServiceListDecoder&) = delete;

  // Feeds the next bytes of the body. Bytes after the complete value are not looked at.
  Result<void> Write(std::string_view bytes);

  // True once the value is complete; the caller may stop reading.
  bool Done() const;

  // At the end of the body: the services in array order, or the decode error ("EOF" when the
  // body held no value at all, "unexpected EOF" when it was cut short).
  Result<std::vector<SwarmService>> Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brannock::metrics
