#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace brannock::server {

// Admits at most `slots` scrapes at a time; the others wait their turn in arrival order, each no
// longer than its own deadline. A scrape's memory (the decoded service list, its samples, the
// encoded and compressed bodies) grows with the swarm, so a burst of concurrent scrapes must not
// hold all of it at once: the extra ones queue, which costs them time, not memory.
//
// Slots are numbered 0 to slots - 1, and a pass names the one it holds, so that a caller can bind
// each slot to a thread of its own.
//
// Invariants, all under mu_: every slot is either in free_ or held by exactly one pass (or by a
// waiter it was handed to); a waiter is in queue_ until it is admitted or gives up, never both; a
// slot freed while the queue is not empty goes straight to its front, so a newcomer never
// overtakes a waiter. Thread-safe; waiters may sit on any executor.
class ScrapeGate {
 public:
  // Proof of admission; its destruction lets the next waiter in.
  class Pass {
   public:
    Pass() = default;
    Pass(ScrapeGate* gate, std::size_t slot) : gate_(gate), slot_(slot) {}
    Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)), slot_(other.slot_) {}
    Pass& operator=(Pass&& other) noexcept {
      if (this != &other) {
        Reset();
        gate_ = std::exchange(other.gate_, nullptr);
        slot_ = other.slot_;
      }
      return *this;
    }
    ~Pass() { Reset(); }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

    explicit operator bool() const { return gate_ != nullptr; }
    std::size_t slot() const { return slot_; }

   private:
    void Reset() {
      if (gate_ != nullptr) std::exchange(gate_, nullptr)->Leave(slot_);
    }
    ScrapeGate* gate_ = nullptr;
    std::size_t slot_ = 0;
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
  void Leave(std::size_t slot);

  const std::size_t slots_;
  mutable std::mutex mu_;
  // Guarded by mu_. A stack: Enter takes the slot freed last (slot 0 at start), so that an idle
  // gate keeps handing out the slot whose thread gathered most recently.
  std::vector<std::size_t> free_;
  std::deque<std::shared_ptr<Waiter>> queue_;  // guarded by mu_; front is next
};

}  // namespace brannock::server
