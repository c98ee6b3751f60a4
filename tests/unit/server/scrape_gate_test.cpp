#include "internal/server/scrape_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace brannock::server {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// Enters the gate, notes the order of admission, and keeps its pass until `release` is set.
struct Visitor {
  Visitor(int id, std::vector<int>* admitted) : id(id), admitted(admitted) {}

  int id;
  std::vector<int>* admitted;
  std::optional<ScrapeGate::Pass> pass;
  std::optional<ScrapeGate::Refusal> refusal;

  net::awaitable<void> Visit(ScrapeGate& gate,
                             std::chrono::steady_clock::time_point deadline = Forever()) {
    auto got = co_await gate.Enter(deadline);
    if (!got) {
      refusal = got.error();
      co_return;
    }
    admitted->push_back(id);
    pass.emplace(std::move(*got));
  }

  static std::chrono::steady_clock::time_point Forever() {
    return std::chrono::steady_clock::now() + std::chrono::hours(1);
  }
};

// How many of `n` newcomers get in at once (free slots and nobody waiting); they leave again, and
// those left waiting give up at once, their deadline being past.
int AdmitsAtOnce(net::io_context& ioc, ScrapeGate& gate, int n) {
  std::vector<int> admitted;
  std::vector<Visitor> probes;
  probes.reserve(static_cast<std::size_t>(n));
  for (int id = 0; id < n; ++id) probes.emplace_back(100 + id, &admitted);
  const auto past = std::chrono::steady_clock::now() - 1s;
  ioc.restart();  // a context that ran out of work has stopped
  for (auto& probe : probes) net::co_spawn(ioc, probe.Visit(gate, past), net::detached);
  ioc.poll();
  for (auto& probe : probes) probe.pass.reset();
  ioc.poll();
  return static_cast<int>(admitted.size());
}

TEST(ScrapeGateTest, AdmitsUpToItsSlotsAndThenInArrivalOrder) {
  // poll(), not run(): waiters stay suspended until a pass is released.
  net::io_context ioc;
  ScrapeGate gate(2);
  std::vector<int> admitted;
  std::vector<Visitor> visitors;
  for (int id = 1; id <= 5; ++id) visitors.emplace_back(id, &admitted);
  for (auto& v : visitors) net::co_spawn(ioc, v.Visit(gate), net::detached);
  ioc.poll();
  EXPECT_EQ(admitted, (std::vector<int>{1, 2}));

  EXPECT_EQ(visitors[0].pass->slot(), 0u);
  EXPECT_EQ(visitors[1].pass->slot(), 1u);

  // A slot freed goes to the longest waiter, even when a newcomer arrives at the same moment.
  visitors[1].pass.reset();
  Visitor late{6, &admitted};
  net::co_spawn(ioc, late.Visit(gate), net::detached);
  ioc.poll();
  EXPECT_EQ(admitted, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(visitors[2].pass->slot(), 1u);  // the slot it was handed

  // Everyone leaves as soon as admitted.
  for (int round = 0; round < 3; ++round) {
    for (auto& v : visitors) v.pass.reset();
    late.pass.reset();
    ioc.poll();
  }
  EXPECT_EQ(admitted, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(AdmitsAtOnce(ioc, gate, 3), 2);
}

TEST(ScrapeGateTest, ACancelledWaiterLeavesTheQueueWithoutASlot) {
  net::io_context ioc;
  ScrapeGate gate(1);
  std::vector<int> admitted;
  Visitor first{1, &admitted}, gone{2, &admitted}, next{3, &admitted};
  net::cancellation_signal hang_up;
  net::co_spawn(ioc, first.Visit(gate), net::detached);
  net::co_spawn(ioc, gone.Visit(gate), net::bind_cancellation_slot(hang_up.slot(), net::detached));
  net::co_spawn(ioc, next.Visit(gate), net::detached);
  ioc.poll();
  ASSERT_EQ(admitted, (std::vector<int>{1}));

  hang_up.emit(net::cancellation_type::terminal);
  ioc.poll();
  EXPECT_EQ(gone.refusal, ScrapeGate::Refusal::kGone);

  first.pass.reset();
  ioc.poll();
  EXPECT_EQ(admitted, (std::vector<int>{1, 3}));
  EXPECT_EQ(AdmitsAtOnce(ioc, gate, 1), 0);
  next.pass.reset();
  EXPECT_EQ(AdmitsAtOnce(ioc, gate, 1), 1);
}

// A waiter gives up at its own deadline, whoever is ahead of it; the queue behind it moves up,
// and a slot free on arrival is taken even past the deadline.
TEST(ScrapeGateTest, AWaiterGivesUpAtItsDeadline) {
  net::io_context ioc;
  ScrapeGate gate(1);
  std::vector<int> admitted;
  Visitor holder{1, &admitted}, hurried{2, &admitted}, patient{3, &admitted};
  const auto now = std::chrono::steady_clock::now();
  net::co_spawn(ioc, holder.Visit(gate, now - 1s), net::detached);
  net::co_spawn(ioc, patient.Visit(gate), net::detached);
  net::co_spawn(ioc, hurried.Visit(gate, now + 30ms), net::detached);
  ioc.poll();
  ASSERT_EQ(admitted, (std::vector<int>{1}));

  ioc.run_for(100ms);  // only the deadline can wake anyone here
  EXPECT_EQ(hurried.refusal, ScrapeGate::Refusal::kDeadline);
  EXPECT_GE(std::chrono::steady_clock::now(), now + 30ms);
  EXPECT_FALSE(patient.refusal);

  holder.pass.reset();
  ioc.poll();
  EXPECT_EQ(admitted, (std::vector<int>{1, 3}));
  patient.pass.reset();
  EXPECT_EQ(AdmitsAtOnce(ioc, gate, 1), 1);
}

TEST(ScrapeGateTest, NeverLetsMoreInThanItsSlotsAcrossThreads) {
  constexpr int kSlots = 2, kPerContext = 200;
  ScrapeGate gate(kSlots);
  std::atomic<int> inside{0}, most{0}, done{0};
  auto visit = [&]() -> net::awaitable<void> {
    auto pass = co_await gate.Enter(std::chrono::steady_clock::now() + std::chrono::hours(1));
    EXPECT_TRUE(pass);
    const int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    net::steady_timer pause(co_await net::this_coro::executor, 50us);
    co_await pause.async_wait(net::as_tuple(net::use_awaitable));
    --inside;
    ++done;
  };
  net::io_context a, b;
  for (int i = 0; i < kPerContext; ++i) {
    net::co_spawn(a, visit(), net::detached);
    net::co_spawn(b, visit(), net::detached);
  }
  std::thread ta([&] { a.run(); }), tb([&] { b.run(); });
  ta.join();
  tb.join();
  EXPECT_EQ(done.load(), 2 * kPerContext);
  EXPECT_EQ(most.load(), kSlots);
  net::io_context after;
  EXPECT_EQ(AdmitsAtOnce(after, gate, kSlots + 1), kSlots);
}

}  // namespace
}  // namespace brannock::server
