#pragma once

#include <atomic>
#include <cstdint>

#include "pkg/ratelimit/ratelimit.h"

namespace brannock::ratelimit {

// What the tests read of a limiter that its users never need.
class RateLimiterProbe {
 public:
  // Tokens in the bucket at this instant (0 to the size); may be stale by the time it is read.
  static std::int64_t Available(const RateLimiter& limiter) {
    return limiter.tokens_.load(std::memory_order_relaxed);
  }
};

}  // namespace brannock::ratelimit
