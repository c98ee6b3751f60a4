#include "pkg/ratelimit/ratelimit.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>

namespace brannock::ratelimit {
namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

// `t + d` for d > 0, held at the clock's end instead of wrapping: an interval of centuries must
// not turn into a deadline in the past.
Clock::time_point SaturatingAdd(Clock::time_point t, Clock::duration d) {
  if (t > Clock::time_point::max() - d) return Clock::time_point::max();
  return t + d;
}

// The deadline of the tick after the one that was due at `due`. Ticks stay on the grid
// creation + k * interval, so they do not drift with the task's own delays; grid points already in
// the past at `now` (the task ran late, or the io_context was busy) are skipped rather than fired
// back to back. The bucket therefore never gains more than one token per elapsed interval.
Clock::time_point NextTick(Clock::time_point due, Clock::duration interval, Clock::time_point now) {
  Clock::time_point next = SaturatingAdd(due, interval);
  if (next > now) return next;
  const auto missed = (now - next) / interval + 1;
  if (missed > (Clock::time_point::max() - next) / interval) return Clock::time_point::max();
  return next + missed * interval;
}

// Copied out on every refusal. The text fits the string's inline buffer, so the copy allocates
// nothing; the object is never destroyed, so refusals during shutdown stay valid.
const Error& RateLimitedError() {
  static const Error& error = *new Error("rate limited");
  return error;
}

}  // namespace

RateLimiter::RateLimiter(std::chrono::nanoseconds interval, std::int64_t size)
    : tokens_(size), size_(size), limit_(interval) {}

// Tokens carry no data and guard no other memory, so relaxed ordering is enough: the counter's
// own modification order already makes every take and put atomic.
Result<void> RateLimiter::Get() {
  std::int64_t n = tokens_.load(std::memory_order_relaxed);
  while (n > 0) {
    if (tokens_.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return {};
  }
  return std::unexpected(RateLimitedError());
}

void RateLimiter::put() {
  std::int64_t n = tokens_.load(std::memory_order_relaxed);
  while (n < size_) {
    if (tokens_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return;
  }
}

void RateLimiter::startRefreshTokens(net::io_context& ioc, std::shared_ptr<RateLimiter> self) {
  // co_spawn keeps the lambda, and with it `self`, alive for as long as the task runs: until the
  // io_context is destroyed, since the timer is never cancelled.
  net::co_spawn(
      ioc,
      [self = std::move(self)]() -> net::awaitable<void> {
        const auto interval = std::chrono::duration_cast<Clock::duration>(self->limit_);
        net::steady_timer ticker(co_await net::this_coro::executor);
        Clock::time_point due = SaturatingAdd(Clock::now(), interval);
        for (;;) {
          ticker.expires_at(due);
          auto [ec] = co_await ticker.async_wait(net::as_tuple(net::use_awaitable));
          if (ec) co_return;
          self->put();
          due = NextTick(due, interval, Clock::now());
        }
      },
      net::detached);
}

Result<std::shared_ptr<RateLimiter>> NewRateLimiter(net::io_context& ioc,
                                                    std::chrono::nanoseconds interval,
                                                    std::int64_t size) {
  if (size <= 0) return Fail("limit must be greater than zero");
  if (interval <= std::chrono::nanoseconds::zero()) return Fail("invalid limit");
  std::shared_ptr<RateLimiter> limiter(new RateLimiter(interval, size));
  RateLimiter::startRefreshTokens(ioc, limiter);
  return limiter;
}

}  // namespace brannock::ratelimit
