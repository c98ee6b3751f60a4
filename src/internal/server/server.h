#pragma once

#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/settings.h"
#include "internal/exporter/config.h"
#include "internal/server/scrape_gate.h"
#include "pkg/http/message.h"
#include "pkg/http/router.h"
#include "pkg/http/server.h"
#include "pkg/utils/error.h"

namespace boost::asio {
class io_context;
}

namespace brannock::prom {
class MetricsHandler;
class Registry;
}  // namespace brannock::prom

namespace brannock::server {

struct Request;
class SignalWatcher;
class WebWatch;

// One step of the chain in front of the metrics endpoint. A step that refuses the request sets
// its Error and writes the whole answer (as a rule through Fail); a step that lets it pass
// leaves Error empty and writes nothing.
using HandlerFunc = std::function<void(Request&)>;

// One per request of the metrics path; lives while that request is answered.
struct Request {
  const http::Request& Request;
  http::Response& ResponseWriter;
  std::optional<brannock::Error> Error;   // once set, no further step runs and nothing is gathered
  std::span<const HandlerFunc> handlers;  // the Server's chain, fixed since set-up

  // Answers with `code`, Content-Type "text/html" and the text of Error as the whole body.
  void Fail(int code);
};

Request NewRequest(const http::Request& request, http::Response& response,
                   std::span<const HandlerFunc> handlers);

// A one-shot signal: raised once, any number of waiters wake.
class ExitSignal {
 public:
  void Raise();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

// The service object, one per process. Every field is written on the main thread during
// set-up and only read afterwards, except Error (written by the run task before it raises
// ExitSignal, read by the main thread after the signal).
//
// The threading model of the program, stated here once; other comments refer to it.
// - The main thread runs the set-up (the engine ping may run ioc_ until it answers), then waits
//   on ExitSignal and runs the stop. The run task's thread blocks in the listener until the stop.
// - One io thread per core, up to four, each runs an io_context of its own (ioc_, more_iocs_).
//   No thread spins, and none blocks on the network.
// - A connection lives on the io_context the listener handed it to (the contexts in turn): its
//   reads, the router, the chain in front of the metrics path and the write of each reply run
//   there.
// - A scrape that the ScrapeGate admits is gathered on its slot's io thread (slot modulo
//   threads), all of it: the engine requests (the engine client pools connections per
//   io_context, so their completions stay on that thread), decoding, gathering, encoding and
//   compressing. The finished body goes back to the connection's thread to be written.
// - Why the hop: glibc gives each thread an arena of its own, and with the thresholds main.cpp
//   sets an arena keeps what a scrape frees for the next one. Gathered on its slot's thread, a
//   scrape shares its arena only with the scrapes of that thread's other slots (none by default,
//   with one slot and one thread per core), so an arena holds one scrape's memory; gathered on
//   the connection's thread, two admitted scrapes may share a thread and the next two the other,
//   and every arena grows to hold several. Measured at 10,000 services on the canned engine list
//   under 8 concurrent scrapers (bench/load/run --sizes 10000, five runs of each build taken in
//   turns, medians): peak RSS 27.3 MiB with the hop, 36.8 MiB gathering on the connection's
//   thread; CPU per scrape the same within the runs' spread (19.4 against 20.4 ms one scrape at
//   a time, 20.1 against 20.2 ms under the 8 scrapers).
// - Every object the io threads share (the gate, the engine client and its pool, the rate
//   limiter, the gzip memos, the logger) is thread-safe, and says how.
class Server {
 public:
  Server(std::string name, std::string version);
  ~Server();

  void PrintVersion();
  Result<void> SetUp();
  Result<void> Run();
  void Exit();
  void Stop();

  // Handler of the metrics path: runs the chain, then waits for one of the scrape slots (one per
  // core) and answers with the exposition of promReg. The scraper's deadline
  // (X-Prometheus-Scrape-Timeout-Seconds, at most 120 s) counts from the request's arrival, so the
  // wait spends it too; a scrape whose deadline passes while it waits gets 503. The gather, and
  // the engine requests with it, end prom::AnswerMargin before that deadline, so that the answer
  // arrives in time with their failures counted.
  boost::asio::awaitable<void> ServeHTTP(http::Response& response, const http::Request& request);

  // Appends steps to the chain; set-up only.
  void Use(std::vector<HandlerFunc> steps);

  std::string Name;
  std::string Version;
  exporter::Config CommonConfig;
  std::shared_ptr<prom::Registry> promReg;
  std::vector<HandlerFunc> handlers;
  std::shared_ptr<brannock::server::ExitSignal> ExitSignal;
  std::optional<brannock::Error> Error;
  std::once_flag callback;
  config::Settings ExporterConfig;
  std::unique_ptr<http::HttpServer> server;

 private:
  // Sets io threads and scrape slots up for the tests (tests/unit/server/server_probe.h).
  friend class ServerProbe;

  Result<void> parse();
  Result<void> loadConfig();
  Result<void> setupLog();
  // Checks CommonConfig.Limits (every value above zero), raises the open files limit and fits
  // the connection cap into it; fills httpLimits_ and engineAnswerLimit_.
  Result<void> setupLimits();
  void setupPromReg();
  // Reads --web.config.file; an unusable file stops the start-up.
  Result<void> setupWebConfig();
  Result<void> setupHttpServer();
  // `handler` behind the web configuration's headers and basic authentication.
  http::Handler guard(http::Handler handler) const;
  Result<void> loadExporterConfig();
  Request createRequest(const http::Request& request, http::Response& response) const;
  std::vector<boost::asio::io_context*> ioContexts() const;

  // One io_context per io thread (see the threading model above): ioc_ (set-up, listener, rate
  // limiter, signal watcher, its share of the connections and of the scrape slots) and the
  // others (their shares of the connections and slots).
  std::unique_ptr<boost::asio::io_context> ioc_;
  std::vector<std::unique_ptr<boost::asio::io_context>> more_iocs_;
  // Shared by every io thread: at most limits/max_scrapes scrapes gather at once (one until
  // setupLimits), in arrival order.
  std::unique_ptr<ScrapeGate> scrapeGate_;
  // The exposition of promReg, with its gzip memos: made with the Server, lives as long as it.
  std::unique_ptr<prom::MetricsHandler> metrics_;
  // Made by Run before the listener opens; lives as long as the Server.
  std::unique_ptr<SignalWatcher> signals_;
  // The web configuration in force, when --web.config.file names one; made by setupWebConfig,
  // thread-safe (web_watch.h).
  std::unique_ptr<WebWatch> web_;
  http::ServerLimits httpLimits_;
  std::uint64_t engineAnswerLimit_ = 0;
};

std::unique_ptr<Server> NewServer(std::string name, std::string version);

// The command line that parse() reads; set by the program entry before Run.
void SetCommandLine(std::span<char* const> argv);

}  // namespace brannock::server
