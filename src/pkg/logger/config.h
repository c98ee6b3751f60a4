#pragma once

#include <chrono>
#include <string>

namespace brannock::logger {

// Logging settings of the service configuration (YAML mapping `log`).
struct Config {
  std::string Level;                // log/level: "debug", "info" or "warn", any case
  std::string LogPath;              // log/log_path
  std::string MaxSize;              // log/max_size: byte-size text, read by the logging set-up
  std::chrono::nanoseconds MaxAge;  // log/max_age: Duration text or a bare count of nanoseconds
};

}  // namespace brannock::logger
