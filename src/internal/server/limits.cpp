// The limits that keep one client or one engine answer from holding the service's connections,
// descriptors and memory: checked at set-up and handed to the HTTP server and the engine client.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "internal/server/server.h"
#include "pkg/logger/log.h"
#include "pkg/units/byte_size.h"

namespace brannock::server {
namespace {

// Descriptors kept free of client connections: the listener, the event loops' own, the engine
// connections (one per scrape in flight and a few pooled per io thread), the log file.
constexpr rlim_t kReservedDescriptors = 64;

// Raises the soft limit on open descriptors to the hard limit, as the default soft limit (1,024)
// is a relic of select(2) that an event loop does not need. Returns the limit in force.
rlim_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      limit = raised;
    } else {
      BLOG_WARN("Failed to raise the open files limit from {} to {}", limit.rlim_cur,
                limit.rlim_max);
    }
  }
  return limit.rlim_cur;
}

Result<void> CheckPositive(std::string_view key, std::chrono::nanoseconds value) {
  if (value.count() > 0) return {};
  return Fail("limits: " + std::string(key) + " must be above zero");
}

}  // namespace

Result<void> Server::setupLimits() {
  const exporter::Limits& limits = CommonConfig.Limits;
  for (const auto& [key, value] : {std::pair{"header_timeout", limits.HeaderTimeout},
                                   std::pair{"idle_timeout", limits.IdleTimeout},
                                   std::pair{"write_timeout", limits.WriteTimeout}}) {
    if (auto checked = CheckPositive(key, value); !checked) return checked;
  }
  if (limits.MaxConnections <= 0) return Fail("limits: max_connections must be above zero");
  if (limits.MaxScrapes <= 0) return Fail("limits: max_scrapes must be above zero");
  auto answer = units::ParseByteSize(limits.MaxEngineAnswer);
  if (!answer) return Fail("limits: max_engine_answer: " + answer.error().message());
  if (*answer == 0) return Fail("limits: max_engine_answer must be above zero");

  const rlim_t descriptors = RaiseDescriptorLimit();
  const rlim_t budget = descriptors > 2 * kReservedDescriptors ? descriptors - kReservedDescriptors
                                                               : descriptors / 2;
  auto connections = static_cast<rlim_t>(limits.MaxConnections);
  if (connections > budget) {
    BLOG_WARN("limits: max_connections {} exceeds the open files limit of {}; using {}",
              connections, descriptors, budget);
    connections = budget;
  }
  httpLimits_ = http::ServerLimits{
      .header_timeout = limits.HeaderTimeout,
      .idle_timeout = limits.IdleTimeout,
      .write_timeout = limits.WriteTimeout,
      .max_connections = static_cast<std::size_t>(std::max<rlim_t>(connections, 1)),
  };
  engineAnswerLimit_ = *answer;
  scrapeGate_ = std::make_unique<ScrapeGate>(static_cast<std::size_t>(limits.MaxScrapes));
  return {};
}

}  // namespace brannock::server
