#pragma once

#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace brannock::server {

// Watches SIGINT and SIGTERM from its construction on: the first of them logs "service received
// signal: %v" with its name (interrupt, terminated) and calls `callback` once, on a thread that
// runs `ioc`. While the watcher lives, later signals are caught and dropped, so that none cuts
// the stop short; its destruction gives both signals their default action back. Construct it
// before the service listens: a signal that reaches a serving process then always takes the
// graceful stop.
class SignalWatcher {
 public:
  SignalWatcher(boost::asio::io_context& ioc, std::function<void()> callback);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  struct Subscription;
  std::unique_ptr<Subscription> subscription_;
};

}  // namespace brannock::server
