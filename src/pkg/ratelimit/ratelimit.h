#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "pkg/utils/error.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace brannock::ratelimit {

// A token bucket shared by every scrape of the metrics path.
//
// The bucket holds between 0 and `size` tokens and starts full. `Get` takes one token or refuses
// at once; a refill task on the io_context adds one token per interval while there is room.
//
// Concurrency: `tokens_` is the only state that changes after construction. `Get` (any number of
// request tasks, any threads) and the refill task change it with compare-and-swap loops only, so
// no lock is taken and no caller ever waits. The other fields are written once by
// `NewRateLimiter`, before the limiter is shared.
class RateLimiter {
 public:
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes one token. Fails with "rate limited" when the bucket is empty; a refused call takes
  // nothing. Never blocks and never allocates.
  Result<void> Get();

 private:
  // Reads the bucket's level for the tests (tests/unit/ratelimit/ratelimit_probe.h).
  friend class RateLimiterProbe;

  friend Result<std::shared_ptr<RateLimiter>> NewRateLimiter(boost::asio::io_context& ioc,
                                                             std::chrono::nanoseconds interval,
                                                             std::int64_t size);

  RateLimiter(std::chrono::nanoseconds interval, std::int64_t size);

  // Adds one token unless the bucket is full; a token that finds no room is dropped.
  void put();

  // Spawns the refill task on `ioc`. The task owns the periodic timer (the limiter's ticker) and
  // calls `put` once per tick; it holds `self`, so the limiter lives as long as the task.
  static void startRefreshTokens(boost::asio::io_context& ioc, std::shared_ptr<RateLimiter> self);

  // The token queue. Tokens carry no data, so the queue is just its length, clamped to size_.
  std::atomic<std::int64_t> tokens_;
  const std::int64_t size_;
  // The refill interval.
  const std::chrono::nanoseconds limit_;
};

// Makes a full bucket of `size` tokens and starts its refill task on `ioc`, which adds one token
// every `interval` (once `ioc` runs). Errors, tested in this order: size <= 0 gives "limit must be
// greater than zero", interval <= 0 gives "invalid limit".
//
// The refill task keeps the limiter alive and runs until `ioc` is stopped and destroyed, normally
// when the process ends. The limiter itself holds no Asio object, so it may outlive `ioc`.
Result<std::shared_ptr<RateLimiter>> NewRateLimiter(boost::asio::io_context& ioc,
                                                    std::chrono::nanoseconds interval,
                                                    std::int64_t size);

}  // namespace brannock::ratelimit
