#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace brannock::cli {
class App;
}

namespace brannock::server {

// The command-line settings this module owns. Written by the parse only, read-only afterwards.
struct Flags {
  std::chrono::nanoseconds rate_limit_interval{0};
  std::int64_t rate_limit_size = 0;
  bool use_ratelimit = false;
  bool enable_default_prom_reg = false;
  std::string web_config_file;  // empty: plain HTTP, no authentication
};

// Declares --rate_limit_interval, --rate_limit_size, --use_ratelimit,
// --enable-default-prom-reg and --web.config.file, in that order.
void DeclareFlags(cli::App& app);

const Flags& CommandLineFlags();

}  // namespace brannock::server
