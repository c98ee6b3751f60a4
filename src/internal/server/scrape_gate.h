#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

namespace brannock::server {

// Admits at most `slots` scrapes at a time; the others wait their turn in arrival order, each no
// longer than its own deadline. A scrape's memory (the decoded service list, its samples, the
// encoded and compressed bodies) grows with the swarm, so a burst of concurrent scrapes must not
// hold all of it at once: the extra ones queue, which costs them time, not memory.
//
// Invariants, all under mu_: inside_ <= slots_; a waiter is in queue_ until it is admitted or
// gives up, never both; a slot freed while the queue is not empty goes straight to its front
// (inside_ does not drop), so a newcomer never overtakes a waiter. Thread-safe; waiters may sit
// on any executor.
class ScrapeGate {
 public:
  // Proof of admission; its destruction lets the next waiter in.
  class Pass {
   public:
    Pass() = default;
    explicit Pass(ScrapeGate* gate) : gate_(gate) {}
    Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Pass& operator=(Pass&& other) noexcept {
      if (this != &other) {
        Reset();
        gate_ = std::exchange(other.gate_, nullptr);
      }
      return *this;
    }
    ~Pass() { Reset(); }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

    explicit operator bool() const { return gate_ != nullptr; }

   private:
    void Reset() {
      if (gate_ != nullptr) std::exchange(gate_, nullptr)->Leave();
    }
    ScrapeGate* gate_ = nullptr;
  };

  explicit ScrapeGate(std::size_t slots);
  ~ScrapeGate();
  ScrapeGate(const ScrapeGate&) = delete;
  ScrapeGate& operator=(const ScrapeGate&) = delete;

  // Why Enter gave up; it then holds no slot.
  enum class Refusal {
    kDeadline,  // the deadline passed while it waited
    kGone,      // the awaiting coroutine was cancelled (its client went away)
  };

  // Waits for a free slot until `deadline`. A slot free on arrival is taken even when the
  // deadline has already passed.
  boost::asio::awaitable<std::expected<Pass, Refusal>> Enter(
      std::chrono::steady_clock::time_point deadline);

  std::size_t Slots() const { return slots_; }

 private:
  struct Waiter;
  void Leave();

  const std::size_t slots_;
  mutable std::mutex mu_;
  std::size_t inside_ = 0;                     // guarded by mu_
  std::deque<std::shared_ptr<Waiter>> queue_;  // guarded by mu_; front is next
};

}  // namespace brannock::server
