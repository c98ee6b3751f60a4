#include "internal/server/scrape_gate.h"

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brannock::server {

namespace net = boost::asio;

// One suspended Enter. Its timer expires at the waiter's deadline; Leave cancels it earlier to
// wake the waiter, from the waiter's own executor. Shared, because that posted wake-up may run
// after the waiter has already resumed for another reason (deadline, cancellation) and left.
struct ScrapeGate::Waiter {
  Waiter(const net::any_io_executor& executor, std::chrono::steady_clock::time_point deadline)
      : executor(executor), timer(executor, deadline) {}
  net::any_io_executor executor;
  net::steady_timer timer;
  bool admitted = false;  // guarded by the gate's mu_: a slot was handed over to this waiter
  std::size_t slot = 0;   // the slot handed over, once admitted
};

ScrapeGate::ScrapeGate(std::size_t slots) : slots_(std::max<std::size_t>(slots, 1)) {
  for (std::size_t slot = slots_; slot-- > 0;) free_.push_back(slot);
}

ScrapeGate::~ScrapeGate() = default;

net::awaitable<std::expected<ScrapeGate::Pass, ScrapeGate::Refusal>> ScrapeGate::Enter(
    std::chrono::steady_clock::time_point deadline) {
  const auto executor = co_await net::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mu_);
    if (!free_.empty() && queue_.empty()) {
      const std::size_t slot = free_.back();
      free_.pop_back();
      co_return Pass(this, slot);
    }
    waiter = std::make_shared<Waiter>(executor, deadline);
    queue_.push_back(waiter);
  }
  // Whatever ends the wait (a handed-over slot, the coroutine's cancellation, an exception),
  // the waiter leaves the queue, and a slot handed over too late is passed on.
  struct WaitEnd {
    ScrapeGate& gate;
    const std::shared_ptr<Waiter>& waiter;
    bool keep_slot = false;
    ~WaitEnd() {
      bool pass_on = false;
      {
        std::lock_guard lock(gate.mu_);
        if (waiter->admitted) {
          pass_on = !keep_slot;
        } else {
          std::erase(gate.queue_, waiter);
        }
      }
      if (pass_on) gate.Leave(waiter->slot);
    }
  } wait_end{*this, waiter};
  // Expiry completes without an error; a hand-over or a cancellation aborts the wait.
  const auto [ec] = co_await waiter->timer.async_wait(net::as_tuple(net::use_awaitable));
  {
    std::lock_guard lock(mu_);
    wait_end.keep_slot = waiter->admitted;
  }
  if (wait_end.keep_slot) co_return Pass(this, waiter->slot);
  co_return std::unexpected(ec ? Refusal::kGone : Refusal::kDeadline);
}

void ScrapeGate::Leave(std::size_t slot) {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty()) {
      free_.push_back(slot);
      return;
    }
    // The slot goes straight to the first waiter: a newcomer cannot overtake it.
    next = std::move(queue_.front());
    queue_.pop_front();
    next->admitted = true;
    next->slot = slot;
  }
  net::post(next->executor, [next] { next->timer.cancel(); });
}

}  // namespace brannock::server
