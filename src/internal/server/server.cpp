#include "internal/server/server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <thread>

#include "internal/exporter/config_file.h"
#include "internal/metrics/engine_client.h"
#include "internal/server/signals.h"
#include "internal/server/web_watch.h"
#include "pkg/http/server.h"
#include "pkg/logger/log.h"
#include "pkg/logger/logger.h"
#include "pkg/prom/exposition.h"
#include "pkg/prom/registry.h"

namespace brannock::server {
namespace {

namespace net = boost::asio;

// Io threads, each running an io_context of its own (the threading model: server.h). One per core
// up to four: a scrape's work is CPU on its slot's thread, the rest is waiting on sockets.
unsigned IoThreadCount() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : std::min(cores, 4u);
}

// An io_context makes its reactor (an epoll, an eventfd and a timerfd) the first time a socket or
// timer needs it. Made here for every context, the process holds those descriptors from the start
// instead of taking three more when the listener first hands a connection to a context, so its
// open descriptors depend on the connections alone (and a descriptor budget is counted right).
std::unique_ptr<net::io_context> NewIoContext() {
  auto ioc = std::make_unique<net::io_context>(1);
  net::steady_timer reactor_maker(*ioc);
  return ioc;
}

}  // namespace

void ExitSignal::Raise() {
  {
    std::lock_guard lock(mu_);
    raised_ = true;
  }
  cv_.notify_all();
}

void ExitSignal::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return raised_; });
}

Server::Server(std::string name, std::string version)
    : Name(std::move(name)),
      Version(std::move(version)),
      CommonConfig(exporter::kDefaultConfig),
      promReg(std::make_shared<prom::Registry>()),
      ExitSignal(std::make_shared<brannock::server::ExitSignal>()),
      ioc_(NewIoContext()),
      scrapeGate_(std::make_unique<ScrapeGate>(1)),
      metrics_(std::make_unique<prom::MetricsHandler>(*promReg)) {
  const unsigned threads = IoThreadCount();
  for (unsigned i = 1; i < threads; ++i) {
    more_iocs_.push_back(NewIoContext());
  }
}

Server::~Server() = default;

std::unique_ptr<Server> NewServer(std::string name, std::string version) {
  if (version.empty()) version = "1.0.0";
  return std::make_unique<Server>(std::move(name), std::move(version));
}

void Server::PrintVersion() { BLOG_INFO("{} version: {}\n", Name, Version); }

Result<void> Server::SetUp() {
  if (auto parsed = parse(); !parsed) return parsed;
  if (auto loaded = loadConfig(); !loaded) return loaded;
  if (auto logged = setupLog(); !logged) {
    BLOG_ERROR("SetUp error: {}", logged.error().message());
    return logged;
  }
  if (auto limited = setupLimits(); !limited) {
    BLOG_ERROR("SetUp error: {}", limited.error().message());
    return limited;
  }
  BLOG_INFO("setup prom");
  setupPromReg();
  if (auto web = setupWebConfig(); !web) {
    BLOG_ERROR("SetUp error: {}", web.error().message());
    return web;
  }
  if (auto http = setupHttpServer(); !http) {
    BLOG_ERROR("SetUp error: {}", http.error().message());
    return http;
  }
  if (auto loaded = loadExporterConfig(); !loaded) {
    BLOG_ERROR("SetUp error: {}", loaded.error().message());
    return loaded;
  }
  if (auto connected = metrics::ConnectSwarm(*ioc_, ExporterConfig.SwarmHost, engineAnswerLimit_,
                                             ExporterConfig.SwarmTls);
      !connected) {
    BLOG_ERROR("Connect swarm error: {}", connected.error().message());
    return connected;
  }
  return {};
}

Result<void> Server::Run() {
  // The watcher subscribes before anything listens: a signal that reaches a serving process
  // always takes the graceful stop.
  signals_ = std::make_unique<SignalWatcher>(*ioc_, [this] { Exit(); });
  BLOG_INFO("{} sucessfully setup. SetUp running.", Name);
  BLOG_INFO("Runing  {}", Name);

  // The io threads run until the process ends; the work guards keep them alive between scrapes
  // and are released by the end of the process.
  for (net::io_context* ioc : ioContexts()) {
    (void)new net::executor_work_guard<net::io_context::executor_type>(ioc->get_executor());
    std::thread([ioc] {
      // Every handler contains its own faults; one that escapes anyway must cost its own
      // connection, not the process: log it and go on serving the others.
      for (;;) {
        try {
          ioc->run();
          return;
        } catch (const std::exception& fault) {
          BLOG_ERROR("io thread: unexpected fault: {}", fault.what());
        } catch (...) {
          BLOG_ERROR("io thread: unexpected fault: {}", "unknown exception");
        }
      }
    }).detach();
  }

  auto served = server->ListenAndServe();
  if (!served && served.error().message() != http::kServerClosed) {
    BLOG_ERROR("ListenAndServe Error: {}\n", served.error().message());
    return served;
  }
  return {};
}

std::vector<net::io_context*> Server::ioContexts() const {
  std::vector<net::io_context*> all{ioc_.get()};
  for (const auto& ioc : more_iocs_) all.push_back(ioc.get());
  return all;
}

void Server::Exit() {
  std::call_once(callback, [this] { ExitSignal->Raise(); });
}

void Server::Stop() {
  BLOG_INFO("Stopping Server");
  BLOG_INFO("disconnect swarm");
  (void)metrics::DisconnectSwarm();
  logger::LogOutput("Shutting down server...");

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  auto shut = server->Shutdown(deadline);
  if (shut) {
    BLOG_INFO("Server gracefully stopped");
  } else if (std::chrono::steady_clock::now() >= deadline) {
    BLOG_WARN("Server shutdown timed out");
  } else {
    BLOG_ERROR("Server Shutdown Error: {}", shut.error().message());
  }
}

void Server::Use(std::vector<HandlerFunc> steps) {
  for (auto& step : steps) handlers.push_back(std::move(step));
}

}  // namespace brannock::server
