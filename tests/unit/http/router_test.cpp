/*
 * Checks how a Router picks a handler for a path, what it answers when no pattern fits and which
 * registrations it refuses. The handlers write a marker into the response body, so a test reads
 * the chosen route from the reply without a socket. Serve() drives one routing coroutine to its
 * end on an io_context of its own. Handle() reports failure through its result, so the tests check
 * it before they try a path.
 */
#include "pkg/http/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

namespace brannock::http {
namespace {

// Answers with its own pattern, so a reply tells which route took the request.
Handler Named(std::string pattern) {
  // The coroutine reads `pattern` through the closure, not from its own frame, so the stored
  // handler has to outlive the run. Serve() sees to that by finishing while the router still
  // exists.
  return [pattern](const Request&, Response& response) -> boost::asio::awaitable<void> {
    response.body = pattern;
    co_return;
  };
}

Response Serve(const Router& router, const std::string& path) {
  boost::asio::io_context ioc;
  Request request;
  request.method = "GET";
  request.target = path;
  request.path = path;
  Response response;
  // co_spawn only queues the coroutine; run() executes it and returns once no work is left. Until
  // then it holds references to the two locals above.
  boost::asio::co_spawn(ioc, router.Serve(request, response), boost::asio::detached);
  ioc.run();
  return response;
}

const std::vector<std::string> kPatterns = {"/",     "/metrics", "/favicon.ico",
                                            "/api/", "/api/v1/", "/docs/index"};

TEST(RouterTest, MatchesExactPathsAndLongestSubtreeInAnyRegistrationOrder) {
  struct Case {
    std::string path;
    std::string pattern;
  };
  const std::vector<Case> cases = {
      {"/", "/"},
      {"/metrics", "/metrics"},
      {"/metrics/", "/"},  // an exact pattern does not cover its subtree
      {"/metricsx", "/"},
      {"/index.html", "/"},
      {"/favicon.ico", "/favicon.ico"},
      {"/favicon.ico/", "/"},
      {"/api", "/"},  // the subtree pattern needs its trailing slash
      {"/api/", "/api/"},
      {"/api/v2/x", "/api/"},
      {"/api/v1", "/api/"},
      {"/api/v1/", "/api/v1/"},
      {"/api/v1/services/x", "/api/v1/"},
      {"/docs/index", "/docs/index"},
      {"/docs/", "/"},
  };
  for (const bool reversed : {false, true}) {
    std::vector<std::string> order = kPatterns;
    // Forward, a router that took the first match would send everything to "/"; reversed, one that
    // took the last match would. Passing both orders leaves length as the deciding rule.
    if (reversed) std::reverse(order.begin(), order.end());
    Router router;
    for (const std::string& pattern : order) ASSERT_TRUE(router.Handle(pattern, Named(pattern)));
    for (const Case& c : cases) {
      const Response response = Serve(router, c.path);
      EXPECT_EQ(response.status, 200) << c.path;
      EXPECT_EQ(response.body, c.pattern) << c.path << (reversed ? " (reversed)" : "");
    }
  }
}

// No "/" pattern is registered here, so a miss has no root subtree to fall back on.
TEST(RouterTest, PathWithoutRouteGetsNotFound) {
  Router router;
  ASSERT_TRUE(router.Handle("/metrics", Named("/metrics")));
  ASSERT_TRUE(router.Handle("/api/", Named("/api/")));
  for (const std::string path : {"/", "/metrics/", "/api", "/other"}) {
    const Response response = Serve(router, path);
    EXPECT_EQ(response.status, 404) << path;
    EXPECT_EQ(response.body, "404 page not found\n") << path;
    EXPECT_EQ(response.Header("Content-Type"), "text/plain; charset=utf-8") << path;
    EXPECT_EQ(response.Header("X-Content-Type-Options"), "nosniff") << path;
  }
}

TEST(RouterTest, RefusesBadRegistrationsAndKeepsExistingRoutes) {
  struct Case {
    std::string pattern;
    Handler handler;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/metrics", Named("second"), "http: multiple registrations for /metrics"},
      {"", Named("empty"), "http: invalid pattern"},
      {"metrics", Named("relative"), "http: invalid pattern metrics"},
      {"/other", nullptr, "http: nil handler"},
  };
  Router router;
  ASSERT_TRUE(router.Handle("/metrics", Named("first")));
  for (const Case& c : cases) {
    const auto result = router.Handle(c.pattern, c.handler);
    ASSERT_FALSE(result) << c.pattern;
    EXPECT_EQ(result.error().message(), c.error);
  }
  // A refused duplicate must not replace the handler, and a refused null handler must leave no
  // route behind.
  EXPECT_EQ(Serve(router, "/metrics").body, "first");
  EXPECT_EQ(Serve(router, "/other").status, 404);
}

}  // namespace
}  // namespace brannock::http
