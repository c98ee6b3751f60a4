// Parses its command line with the service's options and prints the values it got.

#include <cstdio>

#include "demo_flags.h"

int main(int argc, char** argv) {
  using brannock::cli::testing_support::DemoValues;
  DemoValues v;
  brannock::cli::App& app = brannock::cli::CommandLine();
  brannock::cli::testing_support::DeclareDemoFlags(app, v);
  app.Parse(argc, argv);
  std::printf("config=%s interval=%lld size=%lld use_ratelimit=%d prom_reg=%d\n", v.config.c_str(),
              static_cast<long long>(v.interval.count()), static_cast<long long>(v.size),
              v.use_ratelimit, v.prom_reg);
  return 0;
}
