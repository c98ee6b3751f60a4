#include "pkg/helpers/pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

namespace brannock::helpers {

Pool& Pool::Get() {
  static Pool pool;
  return pool;
}

Pool::Pool() {
  const unsigned cores = std::min(std::thread::hardware_concurrency(), 4u);
  for (unsigned i = 1; i < cores; ++i) {
    try {
      threads_.emplace_back([this] { Run(); });
    } catch (const std::system_error&) {
      break;  // out of threads: fewer helpers, or none, and the work stays with its caller
    }
  }
  idle_ = threads_.size();
}

Pool::~Pool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

namespace {

std::atomic<std::size_t> running_scrapes{0};

}  // namespace

RunningScrape::RunningScrape() { running_scrapes.fetch_add(1, std::memory_order_relaxed); }
RunningScrape::~RunningScrape() { running_scrapes.fetch_sub(1, std::memory_order_relaxed); }

bool Pool::CoresTaken() const {
  // The cores are the caller's and the helpers'.
  return running_scrapes.load(std::memory_order_relaxed) > threads_.size();
}

std::size_t Pool::available() {
  if (CoresTaken()) return 0;
  std::lock_guard lock(mu_);
  return idle_;
}

std::size_t Pool::Offer(const std::function<void()>& task, std::size_t max) {
  if (CoresTaken()) return 0;
  std::size_t taken = 0;
  {
    std::lock_guard lock(mu_);
    for (; idle_ > 0 && taken < max; --idle_, ++taken) queue_.push_back(task);
    queued_.store(queue_.size(), std::memory_order_relaxed);
  }
  for (std::size_t i = 0; i < taken; ++i) cv_.notify_one();
  return taken;
}

namespace {

// How long an idle helper keeps looking for the next task before it sleeps: a scrape hands over
// its pieces in quick succession, and waking a sleeping thread takes longer than many a piece.
constexpr std::chrono::microseconds kLinger{100};

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

void Pool::Run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      if (queue_.empty() && !stop_) {
        lock.unlock();
        const auto until = std::chrono::steady_clock::now() + kLinger;
        while (queued_.load(std::memory_order_relaxed) == 0 &&
               std::chrono::steady_clock::now() < until) {
          Pause();
        }
        lock.lock();
      }
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_relaxed);
    }
    task();
    task = nullptr;  // what it holds goes before the helper counts as idle again
    std::lock_guard lock(mu_);
    ++idle_;
  }
}

namespace {

// The state of one ForEach that the helpers share. A helper may get to it after every call was
// taken, even after ForEach returned: it then only finds `next` past the end, which is why the
// state is shared with the helpers' tasks and the body is only reached through it for a claimed i.
struct Shared {
  Shared(std::size_t n, const std::function<void(std::size_t)>& body) : n(n), body(&body) {}

  void Work() {
    for (std::size_t i; (i = next.fetch_add(1)) < n;) {
      try {
        (*body)(i);
      } catch (...) {
        std::lock_guard lock(mu);
        if (!error) error = std::current_exception();
      }
      if (done.fetch_add(1) + 1 == n) done.notify_all();
    }
  }

  const std::size_t n;
  const std::function<void(std::size_t)>* body;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  std::mutex mu;
  std::exception_ptr error;
};

}  // namespace

void ForEach(std::size_t n, const std::function<void(std::size_t)>& body, bool shared) {
  if (n == 0) return;
  auto state = std::make_shared<Shared>(n, body);
  if (n > 1 && shared) Pool::Get().Offer([state] { state->Work(); }, n - 1);
  state->Work();
  for (std::size_t done; (done = state->done.load()) < n;) state->done.wait(done);
  if (state->error) std::rethrow_exception(state->error);
}

}  // namespace brannock::helpers
