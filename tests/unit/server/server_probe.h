#pragma once

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <vector>

#include "internal/server/scrape_gate.h"
#include "internal/server/server.h"

namespace brannock::server {

// Sets up what the Server's set-up would from the configuration and the machine, so that a test
// of the metrics path needs neither.
class ServerProbe {
 public:
  // `threads` io_contexts (the Server makes one per core, up to four).
  static void SetIoThreads(Server& server, std::size_t threads) {
    server.more_iocs_.clear();
    for (std::size_t i = 1; i < threads; ++i) {
      server.more_iocs_.push_back(std::make_unique<boost::asio::io_context>(1));
    }
  }

  // A gate of `slots` scrape slots, as limits/max_scrapes sets it.
  static void SetScrapeSlots(Server& server, std::size_t slots) {
    server.scrapeGate_ = std::make_unique<ScrapeGate>(slots);
  }

  // The io_contexts, the first (the listener's) first.
  static std::vector<boost::asio::io_context*> IoContexts(const Server& server) {
    return server.ioContexts();
  }
};

}  // namespace brannock::server
