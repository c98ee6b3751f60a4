/*
 * Declares one set of options for the command-line tests and the demo program, and the struct that
 * receives their values.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "pkg/cli/app.h"

namespace brannock::cli::testing_support {

// The service's options, declared the way its modules declare them.
struct DemoValues {
  std::string config;
  std::chrono::nanoseconds interval{};
  std::int64_t size = 0;
  bool use_ratelimit = false;
  bool prom_reg = false;
};

// The options store v's addresses, so v must still exist when app parses. Help and completion list
// the options in the order declared here.
inline void DeclareDemoFlags(App& app, DemoValues& v) {
  app.HelpFlag().Short('h');
  app.Flag("config", "Configuration file")
      .Short('c')
      .Default("/etc/velmora-exporter/brannock.yaml")
      .String(&v.config);
  app.Flag("rate_limit_interval", "rate limit interval").Default("1s").Duration(&v.interval);
  app.Flag("rate_limit_size", "rate limit size").Default("100").Int64(&v.size);
  app.Flag("use_ratelimit", "use rate limit").Bool(&v.use_ratelimit);
  app.Flag("enable-default-prom-reg", "enable default prom reg").Bool(&v.prom_reg);
}

}  // namespace brannock::cli::testing_support
