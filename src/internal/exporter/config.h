#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "pkg/logger/config.h"

namespace brannock::exporter {

// The service configuration: built-in defaults, overridden key by key by the configuration file.
struct Config {
  logger::Config Logging;     // YAML key log
  std::string Address;        // address
  std::int64_t Port = 0;      // port
  std::string MetricsPath;    // metricsPath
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
};

// The Docker Engine endpoint used whenever the configuration file gives none.
inline constexpr const char* kDefaultSwarmHost = "unix:///var/run/docker.sock";

}  // namespace brannock::exporter
