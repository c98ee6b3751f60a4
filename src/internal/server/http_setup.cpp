// The HTTP side of the Server: routes, the chain in front of the metrics endpoint, and the
// exposition of the service's Prometheus registry.

#include <fmt/format.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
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
#include "internal/server/web_watch.h"
#include "pkg/http/basic_auth.h"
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

// The checker's verdict on `authorization`, delivered on the calling coroutine's executor (the
// checker answers from its worker threads). This frame holds `auth` until the verdict is in (a
// reload may drop the set it came from meanwhile).
boost::asio::awaitable<http::BasicAuth::Verdict> CheckAuth(
    std::shared_ptr<const http::BasicAuth> auth, std::string_view authorization) {
  const auto executor = co_await boost::asio::this_coro::executor;
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                 void(http::BasicAuth::Verdict)>(
      [&](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auth->Check(authorization, [shared, executor](http::BasicAuth::Verdict verdict) {
          boost::asio::post(executor, [shared, verdict] { std::move (*shared)(verdict); });
        });
      },
      boost::asio::use_awaitable);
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

Result<void> Server::setupWebConfig() {
  const std::string& path = CommandLineFlags().web_config_file;
  if (path.empty()) return {};
  auto watch = WebWatch::Load(path);
  if (!watch) return Fail("web config file " + path + ": " + watch.error().message());
  web_ = std::move(*watch);
  return {};
}

// Every route passes here first: the configured headers go on every reply, and with
// basic_auth_users set a request without a valid credential is answered here, before the rate
// limiter of the metrics path takes a token for it.
http::Handler Server::guard(http::Handler handler) const {
  if (!web_) return handler;
  return [web = web_.get(), handler = std::move(handler)](
             const http::Request& req, http::Response& res) -> boost::asio::awaitable<void> {
    const std::shared_ptr<const WebSettings> settings = web->Current();
    for (const auto& [name, value] : settings->config.headers) res.SetHeader(name, value);
    if (settings->auth) {
      switch (co_await CheckAuth(settings->auth, req.Header("Authorization"))) {
        case http::BasicAuth::Verdict::kAllowed:
          break;
        case http::BasicAuth::Verdict::kDenied:
          res.SetHeader("WWW-Authenticate", "Basic");
          http::PlainError(res, 401, "Unauthorized");
          co_return;
        case http::BasicAuth::Verdict::kBusy:
          res.SetHeader("Retry-After", "1");
          http::PlainError(res, 503,
                           "Too many credentials waiting to be checked, try again later.");
          co_return;
      }
    }
    co_await handler(req, res);
  };
}

Result<void> Server::setupHttpServer() {
  exporter::RegisterPrometheus(*promReg);

  const std::string& metrics_path = CommonConfig.MetricsPath;
  if (auto checked = CheckMetricsPath(metrics_path); !checked) {
    BLOG_ERROR("Failed to register metrics path: {}", checked.error().message());
    return checked;
  }
  auto router = std::make_shared<http::Router>();
  router->Handle(metrics_path, guard([this](const http::Request& req,
                                            http::Response& res) -> boost::asio::awaitable<void> {
                   co_await ServeHTTP(res, req);
                 }));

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
  const bool tls = web_ && web_->Current()->tls;
  std::printf("Listening and serving %s on [%s://%s]\n", Name.c_str(), tls ? "https" : "http",
              address.c_str());
  std::fflush(stdout);

  auto http_server =
      std::make_unique<http::HttpServer>(*ioc_, address, router, ioContexts(), httpLimits_);
  if (web_) {
    // Each new connection looks at the files first (a stat of each), so a changed certificate,
    // user or header serves from that connection on.
    http_server->OnConnection([web = web_.get()] { web->Refresh(); });
  }
  if (tls) http_server->ServeTls([web = web_.get()] { return web->Current()->tls; });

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
  router->Handle("/", guard([page = std::make_shared<LandingPageHandler>(std::move(*landing))](
                                const http::Request& req,
                                http::Response& res) -> boost::asio::awaitable<void> {
                   page->ServeHTTP(res, req);
                   co_return;
                 }));
  router->Handle("/favicon.ico", guard([icon = std::make_shared<favicon>(NewFavicon())](
                                           const http::Request& req,
                                           http::Response& res) -> boost::asio::awaitable<void> {
                   icon->ServeHTTP(res, req);
                   co_return;
                 }));

  server = std::move(http_server);
  BLOG_INFO("Server is running on {}", address);
  return {};
}

}  // namespace brannock::server
