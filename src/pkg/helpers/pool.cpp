#include "pkg/helpers/pool.h"

#include <algorithm>
#include <utility>

namespace brannock::helpers {

Pool& Pool::Get() {
  static Pool pool;
  return pool;
}

Pool::Pool() {
  const unsigned cores = std::min(std::thread::hardware_concurrency(), 4u);
  for (unsigned i = 1; i < cores; ++i) threads_.emplace_back([this] { Run(); });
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

std::size_t Pool::Offer(const std::function<void()>& task, std::size_t max) {
  std::size_t taken = 0;
  {
    std::lock_guard lock(mu_);
    for (; idle_ > 0 && taken < max; --idle_, ++taken) queue_.push_back(task);
  }
  for (std::size_t i = 0; i < taken; ++i) cv_.notify_one();
  return taken;
}

void Pool::Run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
    task = nullptr;  // what it holds goes before the helper counts as idle again
    std::lock_guard lock(mu_);
    ++idle_;
  }
}

}  // namespace brannock::helpers
