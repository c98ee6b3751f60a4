#include "pkg/helpers/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace brannock::helpers {
namespace {

// Every idle helper takes a task once; while all are busy nothing is taken (the caller does the
// work itself instead of queueing behind them); a helper that has finished takes work again.
TEST(PoolTest, TasksGoOnlyToIdleHelpers) {
  Pool& pool = Pool::Get();
  if (pool.size() == 0) GTEST_SKIP() << "one core: no helpers";

  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::size_t running = 0;
  const auto hold = [&] {
    std::unique_lock lock(mu);
    ++running;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  EXPECT_EQ(pool.Offer(hold, pool.size() + 5), pool.size());
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return running == pool.size(); });
  }
  std::atomic<bool> ran{false};
  const auto mark = [&] {
    ran = true;
    ran.notify_one();
  };
  EXPECT_EQ(pool.Offer(mark, 1), 0u);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  while (pool.Offer(mark, 1) == 0) std::this_thread::yield();
  ran.wait(false);
  EXPECT_TRUE(ran);
}

// With a scrape running for every core, all of them are busy: helpers are left aside and the work
// stays with its caller. One scrape fewer, and they help again.
TEST(PoolTest, NoHelpWhileEveryCoreHasAScrape) {
  Pool& pool = Pool::Get();
  if (pool.size() == 0) GTEST_SKIP() << "one core: no helpers";
  std::vector<std::unique_ptr<RunningScrape>> scrapes;
  for (std::size_t i = 0; i <= pool.size(); ++i)
    scrapes.push_back(std::make_unique<RunningScrape>());
  EXPECT_EQ(pool.available(), 0u);
  EXPECT_EQ(pool.Offer([] {}, 1), 0u);
  std::mutex mu;
  std::set<std::thread::id> threads;
  ForEach(64, [&](std::size_t) {
    std::lock_guard lock(mu);
    threads.insert(std::this_thread::get_id());
  });
  EXPECT_EQ(threads, std::set{std::this_thread::get_id()});
  scrapes.pop_back();
  while (pool.available() == 0) std::this_thread::yield();  // a helper may still be finishing
  EXPECT_GT(pool.available(), 0u);
}

// Every index is done exactly once, whichever thread takes it; an exception thrown by one call
// reaches the caller, after the other calls are done.
TEST(ForEachTest, DoesEveryIndexOnceAndRethrows) {
  for (const std::size_t n : {0, 1, 2, 7, 1000}) {
    SCOPED_TRACE(n);
    std::vector<std::atomic<int>> calls(n);
    ForEach(n, [&](std::size_t i) { calls[i]++; });
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(calls[i], 1) << i;
  }
  std::vector<std::atomic<int>> calls(64);
  EXPECT_THROW(ForEach(calls.size(),
                       [&](std::size_t i) {
                         calls[i]++;
                         if (i == 5) throw std::runtime_error("five");
                       }),
               std::runtime_error);
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i], 1) << i;
}

}  // namespace
}  // namespace brannock::helpers
