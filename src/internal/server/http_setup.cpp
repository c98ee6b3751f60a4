// The HTTP side of the Server: routes, the chain in front of the metrics endpoint, and the
// exposition of the service's Prometheus registry.

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>

#include "internal/exporter/registry.h"
#include "internal/server/favicon.h"
#include "internal/server/flags.h"
#include "internal/server/landing_page.h"
#include "internal/server/ratelimit_step.h"
#include "internal/server/scrape_gate.h"
#include "internal/server/server.h"
#include "pkg/http/router.h"
#include "pkg/http/server.h"
#include "pkg/logger/log.h"
#include "pkg/prom/exposition.h"
#include "pkg/prom/registry.h"
#include "pkg/ratelimit/ratelimit.h"
#include "pkg/units/duration.h"
#include "pkg/units/quote.h"

namespace brannock::server {
namespace {

// The router takes the metrics path before "/" and "/favicon.ico"; a path it cannot hold
// apart from those two would silently shadow or be shadowed, so set-up refuses it.
Result<void> CheckMetricsPath(const std::string& path) {
  if (path.empty() || path.front() != '/' || path == "/" || path == "/favicon.ico") {
    return Fail("invalid metrics path " + units::Quote(path));
  }
  return {};
}

}  // namespace

void Request::Fail(int code) {
  ResponseWriter.SetHeader("Content-Type", "text/html");
  ResponseWriter.status = code;
  ResponseWriter.body = Error ? Error->message() : std::string();
}

Request NewRequest(const http::Request& request, http::Response& response,
                   std::span<const HandlerFunc> handlers) {
  return Request{request, response, std::nullopt, handlers};
}

Request Server::createRequest(const http::Request& request, http::Response& response) const {
  return NewRequest(request, response, handlers);
}

boost::asio::awaitable<void> Server::ServeHTTP(http::Response& response,
                                               const http::Request& request) {
  Request r = createRequest(request, response);
  for (const HandlerFunc& step : r.handlers) {
    step(r);
    if (r.Error) co_return;
  }
  const auto timeout = prom::ScrapeTimeout(request.Header("X-Prometheus-Scrape-Timeout-Seconds"));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto pass = co_await scrapeGate_->Enter(deadline);
  if (!pass) {
    if (pass.error() == ScrapeGate::Refusal::kGone) co_return;  // nobody is left to answer
    BLOG_WARN(
        "scrape refused: its deadline ({}) passed while it waited for one of the {} scrape "
        "slots",
        units::FormatDuration(timeout), scrapeGate_->Slots());
    http::PlainError(response, 503,
                     fmt::format("Limit of concurrent requests reached ({}), try again later.",
                                 scrapeGate_->Slots()));
    co_return;
  }
  // The scrape is gathered on its slot's io thread (slot modulo threads), then the reply goes back
  // to this one: the threading model, and the measurement behind it, are in server.h.
  const auto executor = co_await boost::asio::this_coro::executor;
  const std::size_t thread = pass->slot() % (1 + more_iocs_.size());
  boost::asio::io_context& home = thread == 0 ? *ioc_ : *more_iocs_[thread - 1];
  const auto gather_deadline = deadline - prom::AnswerMargin(timeout);
  if (&boost::asio::query(executor, boost::asio::execution::context) == &home) {
    co_await metrics_->ServeMetrics(request, response, gather_deadline);
  } else {
    co_await boost::asio::co_spawn(home, metrics_->ServeMetrics(request, response, gather_deadline),
                                   boost::asio::use_awaitable);
  }
}

Result<void> Server::setupHttpServer() {
  exporter::RegisterPrometheus(*promReg);

  const std::string& metrics_path = CommonConfig.MetricsPath;
  if (auto checked = CheckMetricsPath(metrics_path); !checked) {
    BLOG_ERROR("Failed to register metrics path: {}", checked.error().message());
    return checked;
  }
  auto router = std::make_shared<http::Router>();
  router->Handle(
      metrics_path,
      [this](const http::Request& req, http::Response& res) -> boost::asio::awaitable<void> {
        co_await ServeHTTP(res, req);
      });

  const Flags& flags = CommandLineFlags();
  if (flags.use_ratelimit) {
    auto limiter =
        ratelimit::NewRateLimiter(*ioc_, flags.rate_limit_interval, flags.rate_limit_size);
    if (!limiter) {
      // Rate limiting was asked for: serving without it would leave the engine unprotected, and
      // refusing every scrape would hide the mistake behind 429s. Set-up stops instead.
      BLOG_ERROR("ratelimit middleware init error: {}", limiter.error().message());
      return std::unexpected(limiter.error());
    }
    Use({Ratelimit(*limiter)});
  }

  const std::string address = fmt::format("{}:{}", CommonConfig.Address, CommonConfig.Port);
  std::printf("Listening and serving %s on [%s://%s]\n", Name.c_str(), "http", address.c_str());
  std::fflush(stdout);

  auto http_server =
      std::make_unique<http::HttpServer>(*ioc_, address, router, ioContexts(), httpLimits_);

  auto landing = NewLandingPage(LandingPageConfig{
      .CSS = "",
      .Name = Name,
      .Links = {LandingPageLinks{.Address = metrics_path, .Text = "Metrics"}},
      .Version = Version,
  });
  if (!landing) {
    BLOG_ERROR("Failed to create landing page: {}", landing.error().message());
    return std::unexpected(landing.error());
  }
  router->Handle(
      "/",
      [page = std::make_shared<LandingPageHandler>(std::move(*landing))](
          const http::Request& req, http::Response& res) -> boost::asio::awaitable<void> {
        page->ServeHTTP(res, req);
        co_return;
      });
  router->Handle(
      "/favicon.ico",
      [icon = std::make_shared<favicon>(NewFavicon())](
          const http::Request& req, http::Response& res) -> boost::asio::awaitable<void> {
        icon->ServeHTTP(res, req);
        co_return;
      });

  server = std::move(http_server);
  BLOG_INFO("Server is running on {}", address);
  return {};
}

}  // namespace brannock::server
