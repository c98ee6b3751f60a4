#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "pkg/logger/config.h"

namespace brannock::exporter {

// Bounds that keep hostile or broken clients and engines from holding the service's connections,
// descriptors and memory (YAML mapping `limits`). Every value must be above zero.
struct Limits {
  // A request must arrive in full within this, counted from the connection's accept for its first
  // request and from the request's first byte on a kept-alive connection.
  std::chrono::nanoseconds HeaderTimeout{};  // limits/header_timeout
  // A kept-alive connection with no request for this long is closed.
  std::chrono::nanoseconds IdleTimeout{};    // limits/idle_timeout
  // A response whose client takes no byte for this long is dropped (no progress, not a total).
  std::chrono::nanoseconds WriteTimeout{};   // limits/write_timeout
  // Client connections open at once; never more than the descriptor budget allows.
  std::int64_t MaxConnections = 0;           // limits/max_connections
  // Byte-size text: the largest body of one engine answer that is read.
  std::string MaxEngineAnswer;               // limits/max_engine_answer
  // Scrapes gathered at once; the others wait their turn within their own deadlines.
  std::int64_t MaxScrapes = 0;               // limits/max_scrapes
};

// The number of cores this process may run on: the default of max_scrapes.
std::int64_t CoreCount();

// The service configuration: built-in defaults, overridden key by key by the configuration file.
struct Config {
  logger::Config Logging;     // YAML key log
  std::string Address;        // address
  std::int64_t Port = 0;      // port
  std::string MetricsPath;    // metricsPath
  exporter::Limits Limits;    // limits
};

// The built-in defaults, copied into the Server when it is made; never changed.
inline const Config kDefaultConfig{
    .Logging = {.Level = "debug",
                .LogPath = "/var/log/brannock.log",
                .MaxSize = "10MB",
                .MaxAge = std::chrono::hours(168)},
    .Address = "127.0.0.1",
    .Port = 9053,
    .MetricsPath = "/metrics",
    // Long enough for any real scraper: Prometheus sends its whole request at once, keeps
    // connections for at most five minutes between scrapes and reads answers as they come.
    .Limits = {.HeaderTimeout = std::chrono::seconds(30),
               .IdleTimeout = std::chrono::minutes(10),
               .WriteTimeout = std::chrono::seconds(60),
               .MaxConnections = 1024,
               .MaxEngineAnswer = "512MiB",
               .MaxScrapes = CoreCount()},
};

// The Docker Engine endpoint used whenever the configuration file gives none.
inline constexpr const char* kDefaultSwarmHost = "unix:///var/run/docker.sock";

}  // namespace brannock::exporter
