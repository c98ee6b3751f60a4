// Program entry of brannock: declares the command line and the metric sources, then runs the
// service from set-up to stop.

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "internal/exporter/flags.h"
#include "internal/exporter/registry.h"
#include "internal/metrics/build_info.h"
#include "internal/metrics/scrape_replica_host.h"
#include "internal/server/flags.h"
#include "internal/server/server.h"
#include "pkg/cli/app.h"
#include "pkg/logger/log.h"
#include "pkg/logger/logger.h"
#include "version/version.h"

namespace brannock {
namespace {

// The whole life of the service: set-up, run until a signal or a listener failure, stop.
Result<void> Run(const std::string& name, const std::string& version) {
  logger::InitDefaultLog();
  // The Server lives until the process ends: threads that serve, refill or watch signals keep
  // using it after Run returns, up to the process exit.
  server::Server* server = server::NewServer(name, version).release();
  server->PrintVersion();
  if (auto set_up = server->SetUp(); !set_up) {
    BLOG_ERROR("SetUp error: {}", set_up.error().message());
    return set_up;
  }

  std::thread([server] {
    if (auto ran = server->Run(); !ran) {
      BLOG_ERROR("Run error: {}", ran.error().message());
      server->Error = ran.error();
    }
    server->Exit();
  }).detach();

  server->ExitSignal->Wait();
  server->Stop();
  BLOG_INFO("Exit exporter server completed");
  if (server->Error) return std::unexpected(*server->Error);
  return {};
}

// Declarations that must exist before the entry runs, in their fixed order.
void DeclareProgram() {
  cli::App& app = cli::CommandLine();
  exporter::DeclareFlags(app);
  server::DeclareFlags(app);

  const auto& registry = exporter::DefaultRegistry();
  registry->Register(metrics::NewScrapeReplicaHost());
  registry->Register(metrics::NewBuildInfo("exporter_build_info", "exporter build info",
                                           {"version", "revision", "branch", "goversion"}));
}

// A scrape of a large swarm allocates and frees a few MiB in one go, every scrape. glibc's default
// thresholds adapt to that by trimming and re-growing its heaps around each scrape, and buffers of
// a MiB or more in their own mappings come back as fresh pages each time: both cost page faults,
// which on virtual machines cost more than the work done in those pages (without these settings
// a steady scrape of 10,000 services takes about 75% more CPU). Fixed thresholds keep everything
// up to glibc's ceiling (32 MiB) in the heaps and up to 16 MiB free there before trimming, so the
// scrapes that follow find their memory mapped already. What stays resident is about one large
// scrape per scrape slot, as each slot gathers on an io thread of its own (the threading model in
// internal/server/server.h).
void TuneAllocator() {
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 16 << 20);
}

// Ends the process at once: threads still serving or waiting are cut, as the stop intends.
[[noreturn]] void Terminate(int status) {
  spdlog::default_logger_raw()->flush();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace
}  // namespace brannock

int main(int argc, char** argv) {
  // A peer that goes away (a log FIFO's reader, a socket's far end) must fail the write that
  // meets it, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  brannock::TuneAllocator();
  brannock::DeclareProgram();
  brannock::server::SetCommandLine(std::span<char* const>(argv, static_cast<std::size_t>(argc)));
  auto result = brannock::Run("brannock", std::string(brannock::version::Version));
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().message().c_str());
    brannock::Terminate(1);
  }
  brannock::Terminate(0);
}
