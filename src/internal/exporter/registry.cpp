#include "internal/exporter/registry.h"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <unistd.h>

#include "pkg/logger/log.h"
#include "pkg/prom/registry.h"

namespace brannock::exporter {

void Registry::Register(std::shared_ptr<Metric> metric) {
  std::unique_lock lock(mu);
  metrics.push_back(std::move(metric));
}

std::vector<std::shared_ptr<Metric>> Registry::GetMetrics() const {
  std::shared_lock lock(mu);
  return metrics;
}

boost::asio::awaitable<void> Registry::Collect(prom::Sink& sink) {
  for (const auto& metric : GetMetrics()) {
    // A fault ends only this source's collection; what it already put into the sink stays.
    std::string aborted;  // the fault's text when it was operation_aborted
    try {
      co_await metric->Collect(sink);
    } catch (const boost::system::system_error& fault) {
      if (fault.code() == boost::asio::error::operation_aborted) {
        aborted = fault.what();
      } else {
        BLOG_WARN("collector panic recovered: {}", fault.what());
      }
    } catch (const std::exception& fault) {
      BLOG_WARN("collector panic recovered: {}", fault.what());
    } catch (...) {
      BLOG_WARN("collector panic recovered: {}", "unknown fault");
    }
    if (aborted.empty()) continue;
    // A scrape whose client hung up is cancelled, and its source's next wait throws
    // operation_aborted: no fault of the source, and nobody is left to collect for.
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) {
      BLOG_DEBUG("scrape abandoned: the client went away");
      co_return;
    }
    BLOG_WARN("collector panic recovered: {}", aborted);
  }
}

const std::shared_ptr<Registry>& DefaultRegistry() {
  static const auto* registry = new std::shared_ptr<Registry>(std::make_shared<Registry>());
  return *registry;
}

void RegisterPrometheus(prom::Registry& registry) {
  if (auto registered = registry.Register(DefaultRegistry()); !registered) {
    std::fprintf(stderr, "%s\n", registered.error().message().c_str());
    std::fflush(stderr);
    ::_exit(2);
  }
}

}  // namespace brannock::exporter
