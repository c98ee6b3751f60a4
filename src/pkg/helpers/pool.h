#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace brannock::helpers {

// Threads that take CPU-bound pieces of a scrape (compressing, sorting) while the scrape's own
// io thread does the rest: one per core beyond the first, at most three (the io threads are at
// most four), started on first use. A task goes only to helpers available at that moment (see
// available()): the caller does the work itself otherwise, so nothing ever queues behind a busy
// helper. A helper that runs out of tasks keeps looking for 100 µs before it sleeps.
class Pool {
 public:
  static Pool& Get();

  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  std::size_t size() const { return threads_.size(); }

  // Helpers that would take a task right now (a hint: they may be taken the next moment): the idle
  // ones, and none while there are as many scrapes under way as cores, as every core is then
  // taken and a helper would only add its hand-offs.
  std::size_t available();

  // Starts `task` on each of up to `max` available helpers (each runs its own copy); returns how
  // many took it.
  std::size_t Offer(const std::function<void()>& task, std::size_t max);

 private:
  Pool();
  void Run();
  // As many scrapes run as there are cores.
  bool CoresTaken() const;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::atomic<std::size_t> queued_{0};  // queue_.size(), for helpers looking without the lock
  std::size_t idle_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// Counts a scrape as under way for as long as it lives (the server holds one from the moment a
// scrape waits for its io thread).
class RunningScrape {
 public:
  RunningScrape();
  ~RunningScrape();
  RunningScrape(const RunningScrape&) = delete;
  RunningScrape& operator=(const RunningScrape&) = delete;
};

// Calls body(i) for each i in [0, n): the calling thread and up to n - 1 idle helpers each take
// the next i when done with one, so whichever thread is free does the next. Returns once every
// call has returned, rethrowing the first exception one threw. With no helper available, or
// when not `shared` (work too small to be worth a hand-off), every call runs here, in order.
void ForEach(std::size_t n, const std::function<void(std::size_t)>& body, bool shared = true);

}  // namespace brannock::helpers
