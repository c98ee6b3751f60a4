#include "pkg/ratelimit/ratelimit.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "ratelimit_probe.h"

namespace brannock::ratelimit {
namespace {

using namespace std::chrono_literals;

constexpr auto kNeverRefills = std::chrono::nanoseconds(1h);

// Takes tokens until refused; returns how many were taken.
int Drain(RateLimiter& limiter) {
  int taken = 0;
  while (limiter.Get()) ++taken;
  return taken;
}

class RateLimiterTest : public ::testing::Test {
 protected:
  std::shared_ptr<RateLimiter> Make(std::chrono::nanoseconds interval, std::int64_t size) {
    auto limiter = NewRateLimiter(ioc_, interval, size);
    EXPECT_TRUE(limiter.has_value()) << limiter.error().message();
    return limiter.value_or(nullptr);
  }

  // Runs the refill task until `done` holds; fails the test after a generous deadline so a slow
  // machine only makes the test slower.
  template <class Pred>
  void RunUntil(Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "refill never came";
      ioc_.run_one_for(10ms);
    }
  }

  boost::asio::io_context ioc_;
};

TEST_F(RateLimiterTest, RejectsBadArgumentsSizeFirst) {
  const struct {
    std::chrono::nanoseconds interval;
    std::int64_t size;
    const char* error;
  } cases[] = {
      {1s, 0, "limit must be greater than zero"},
      {0s, 0, "limit must be greater than zero"},
      {-1s, -3, "limit must be greater than zero"},
      {0s, 5, "invalid limit"},
      {-1ns, 5, "invalid limit"},
  };
  for (const auto& c : cases) {
    auto limiter = NewRateLimiter(ioc_, c.interval, c.size);
    ASSERT_FALSE(limiter.has_value()) << c.interval.count() << "ns, size " << c.size;
    EXPECT_EQ(limiter.error().message(), c.error);
  }
}

TEST_F(RateLimiterTest, StartsFullThenRefusesWithRateLimited) {
  auto limiter = Make(kNeverRefills, 3);
  EXPECT_EQ(RateLimiterProbe::Available(*limiter), 3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter->Get()) << "take " << i;
  auto refused = limiter->Get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "rate limited");
}

TEST_F(RateLimiterTest, RefusedTakesCostNothing) {
  auto limiter = Make(20ms, 1);
  ASSERT_TRUE(limiter->Get());
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(limiter->Get());
  EXPECT_EQ(RateLimiterProbe::Available(*limiter), 0);
  // One tick must be enough to pass again: refusals did not push the bucket into debt.
  RunUntil([&] { return RateLimiterProbe::Available(*limiter) > 0; });
  EXPECT_TRUE(limiter->Get());
  EXPECT_FALSE(limiter->Get());
}

TEST_F(RateLimiterTest, RefillsOneTokenPerTickUpToSizeAndNoFurther) {
  const auto interval = 20ms;
  const auto started = std::chrono::steady_clock::now();
  auto limiter = Make(interval, 3);
  ASSERT_EQ(Drain(*limiter), 3);

  std::int64_t seen = 0;
  RunUntil([&] {
    const std::int64_t now = RateLimiterProbe::Available(*limiter);
    EXPECT_LE(now - seen, 1) << "more than one token per tick";
    EXPECT_LE(now, 3);
    seen = now;
    return now == 3;
  });
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_GE(elapsed, 3 * interval) << "refilled faster than one token per interval";

  // Many more ticks with nobody taking: the bucket stays at its size.
  ioc_.run_for(10 * interval);
  EXPECT_EQ(Drain(*limiter), 3);
}

TEST_F(RateLimiterTest, MissedTicksAreNotMadeUp) {
  const auto interval = 20ms;
  auto limiter = Make(interval, 100);
  ioc_.run_for(1ms);  // the refill task is now waiting on its timer
  ASSERT_EQ(Drain(*limiter), 100);

  // The io_context does not run for 20 intervals, then runs for about one.
  std::this_thread::sleep_for(20 * interval);
  ioc_.run_for(interval + interval / 2);

  // The late tick fires once and the next one keeps to the grid; owing the missed ticks would
  // hand out about 20 tokens at once.
  const int refilled = Drain(*limiter);
  EXPECT_GE(refilled, 1);
  EXPECT_LE(refilled, 3);
}

TEST_F(RateLimiterTest, HugeIntervalNeverFiresEarly) {
  // now + interval would overflow the clock; the deadline must not wrap into the past.
  auto limiter = Make(std::chrono::nanoseconds::max(), 1);
  ASSERT_TRUE(limiter->Get());
  ioc_.run_for(50ms);
  EXPECT_FALSE(limiter->Get());
}

TEST_F(RateLimiterTest, ConcurrentTakersGetExactlySizeTokens) {
  constexpr int kSize = 64;
  constexpr int kThreads = 8;
  constexpr int kTriesEach = 2000;
  auto limiter = Make(kNeverRefills, kSize);

  std::atomic<int> passed{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kTriesEach; ++i) {
        if (limiter->Get()) passed.fetch_add(1);
      }
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();

  EXPECT_EQ(passed.load(), kSize);
  EXPECT_EQ(RateLimiterProbe::Available(*limiter), 0);
}

}  // namespace
}  // namespace brannock::ratelimit
