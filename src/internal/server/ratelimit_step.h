#pragma once

#include <memory>

#include "internal/server/server.h"

namespace brannock::ratelimit {
class RateLimiter;
}

namespace brannock::server {

// The rate-limit step over `limiter`: each request of the metrics path takes one token or is
// answered 429 "rate limited" before any metric source is asked. Logs the two set-up lines.
HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter);

}  // namespace brannock::server
