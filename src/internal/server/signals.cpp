#include "internal/server/signals.h"

#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <utility>

#include "pkg/logger/log.h"

namespace brannock::server {
namespace {

const char* SignalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "unknown signal";
  }
}

}  // namespace

// The signal set stays subscribed after the first signal, with no wait pending: Asio then
// records later signals instead of letting them take their default action.
struct SignalWatcher::Subscription {
  explicit Subscription(boost::asio::io_context& ioc) : signals(ioc, SIGINT, SIGTERM) {}
  boost::asio::signal_set signals;
};

SignalWatcher::SignalWatcher(boost::asio::io_context& ioc, std::function<void()> callback)
    : subscription_(std::make_unique<Subscription>(ioc)) {
  subscription_->signals.async_wait(
      [callback = std::move(callback)](const boost::system::error_code& ec, int signo) {
        if (ec) return;  // the watcher was destroyed
        BLOG_INFO("service received signal: {}", SignalName(signo));
        callback();
      });
}

SignalWatcher::~SignalWatcher() = default;

}  // namespace brannock::server
