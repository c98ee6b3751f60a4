/*
 * Makes the chain step that takes one token from the limiter per request and turns the limiter's
 * error into a 429 answer.
 */
#include "internal/server/ratelimit_step.h"

#include "internal/server/flags.h"
#include "pkg/logger/log.h"
#include "pkg/ratelimit/ratelimit.h"
#include "pkg/units/duration.h"

namespace brannock::server {

HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter) {
  BLOG_INFO("ratelimit middleware init");
  BLOG_DEBUG("ratelimit middleware init rateLimitInterval: {}, rateLimitSize: {}\n",
             units::FormatDuration(CommandLineFlags().rate_limit_interval),
             CommandLineFlags().rate_limit_size);
  return [limiter = std::move(limiter)](Request& request) {
    if (auto taken = limiter->Get(); !taken) {
      // Fail sends the text of Error as the body, so Error has to be set first.
      request.Error = taken.error();
      request.Fail(429);
    }
  };
}

}  // namespace brannock::server
