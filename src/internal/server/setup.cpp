// Set-up steps of the Server that read the command line, the configuration file and the logging
// settings, and add the optional standard collectors.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

#include "internal/exporter/config_file.h"
#include "internal/exporter/flags.h"
#include "internal/metrics/collectors.h"
#include "internal/server/flags.h"
#include "internal/server/server.h"
#include "pkg/cli/app.h"
#include "pkg/logger/file_rotator.h"
#include "pkg/logger/log.h"
#include "pkg/logger/logger.h"
#include "pkg/prom/process_collector.h"
#include "pkg/prom/registry.h"
#include "pkg/units/byte_size.h"
#include "pkg/units/quote.h"

namespace brannock::server {
namespace {

Flags g_flags;
std::vector<char*> g_argv;

// After the second pass fell back: an error that names what could not be read and what runs
// instead, since a swarm without its collectors' series looks healthy to every alert.
void LogSecondPassFallback(const std::string& error) {
  const std::vector<std::string> keys = exporter::UnreadableSecondPassKeys(exporter::ConfigPath());
  std::string what = "the configuration file " + exporter::ConfigPath();
  if (!keys.empty()) {
    what = "key";
    if (keys.size() > 1) what += 's';
    for (std::size_t i = 0; i < keys.size(); ++i) what += (i == 0 ? " " : ", ") + keys[i];
    what += " of " + exporter::ConfigPath();
  }
  BLOG_ERROR(
      "could not read {} ({}): kept swarm_host {}, no collectors and leader_only off, so no swarm "
      "health series are shown",
      what, error, exporter::kDefaultSwarmHost);
}

}  // namespace

void DeclareFlags(cli::App& app) {
  app.Flag("rate_limit_interval", "rate limit interval")
      .Default("1s")
      .Duration(&g_flags.rate_limit_interval);
  app.Flag("rate_limit_size", "rate limit size").Default("100").Int64(&g_flags.rate_limit_size);
  app.Flag("use_ratelimit", "use rate limit").Bool(&g_flags.use_ratelimit);
  app.Flag("enable-default-prom-reg", "enable default prom reg")
      .Bool(&g_flags.enable_default_prom_reg);
  app.Flag("web.config.file", "Path to configuration file that can enable TLS or authentication.")
      .Default("")
      .String(&g_flags.web_config_file);
}

const Flags& CommandLineFlags() { return g_flags; }

void SetCommandLine(std::span<char* const> argv) { g_argv.assign(argv.begin(), argv.end()); }

Result<void> Server::parse() {
  cli::CommandLine().Parse(static_cast<int>(g_argv.size()), g_argv.data());
  return {};
}

Result<void> Server::loadConfig() {
  const std::string& path = exporter::ConfigPath();
  auto content = exporter::ReadConfigFile(path);
  if (!content) {
    BLOG_ERROR("Failed to read config file: {}", content.error().message());
    BLOG_INFO("Use default config");
    return {};
  }
  exporter::Config parsed = CommonConfig;
  if (auto decoded = exporter::ParseCommonConfig(*content, parsed); !decoded) {
    BLOG_ERROR("Failed to parse config file: {}", decoded.error().message());
    BLOG_INFO("Use default config");
    return {};
  }
  CommonConfig = std::move(parsed);
  BLOG_INFO("Loaded config file from: {}", path);
  BLOG_INFO("CommonConfig file loaded");
  return {};
}

Result<void> Server::loadExporterConfig() {
  ExporterConfig = config::Settings{.SwarmHost = exporter::kDefaultSwarmHost};
  if (auto unpacked = exporter::Unpack(ExporterConfig); !unpacked) {
    // Falling back to the defaults would drop TLS the operator asked for: stop instead.
    const auto unreadable = exporter::UnreadableSecondPassKeys(exporter::ConfigPath());
    if (std::ranges::find(unreadable, "swarm_tls") != unreadable.end()) {
      BLOG_ERROR("Failed to unpack config: {}", unpacked.error().message());
      return Fail("swarm_tls of " + exporter::ConfigPath() +
                  " cannot be read: " + unpacked.error().message());
    }
    BLOG_WARN("Failed to unpack config: {}", unpacked.error().message());
    BLOG_INFO("Use default config");
    BLOG_INFO("swarm host: {}\n", exporter::kDefaultSwarmHost);
    ExporterConfig = config::Settings{.SwarmHost = exporter::kDefaultSwarmHost};
    LogSecondPassFallback(unpacked.error().message());
  }
  for (const std::string& key : ExporterConfig.SwarmTls.UnknownKeys) {
    BLOG_WARN("swarm_tls: unknown key {} ignored", units::Quote(key));
  }
  metrics::EnableCollectors(ExporterConfig.Collectors, ExporterConfig.ServiceLabels,
                            ExporterConfig.LeaderOnly);
  return {};
}

Result<void> Server::setupLog() {
  const logger::Config& log = CommonConfig.Logging;
  auto size = units::ParseByteSize(log.MaxSize);
  if (!size) {
    BLOG_ERROR("Parsing log size failed: {}", size.error().message());
    return std::unexpected(size.error());
  }
  // Sizes of 2^63 bytes and more cannot be counted in a signed 64-bit file size: they mean
  // "never rotate by size", which the largest count expresses exactly.
  constexpr auto kMaxSize = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto max_size = static_cast<std::int64_t>(std::min(*size, kMaxSize));
  logger::Init(logger::NewFileRotator(log.LogPath, max_size, log.MaxAge), log.Level);
  return {};
}

void Server::setupPromReg() {
  if (!g_flags.enable_default_prom_reg) return;
  // A C++ program has no run-time collector (no garbage collector or scheduler to describe), so
  // only the process collector is added.
  if (auto registered = promReg->Register(prom::NewProcessCollector()); !registered) {
    std::fprintf(stderr, "%s\n", registered.error().message().c_str());
    std::fflush(stderr);
    ::_exit(2);
  }
}

}  // namespace brannock::server
