#include "internal/exporter/registry.h"

#include <cstdio>
#include <exception>
#include <mutex>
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
    try {
      co_await metric->Collect(sink);
    } catch (const std::exception& fault) {
      BLOG_WARN("collector panic recovered: {}", fault.what());
    } catch (...) {
      BLOG_WARN("collector panic recovered: {}", "unknown fault");
    }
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
