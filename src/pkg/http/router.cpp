/*
 * Keeps routes in a vector and picks a handler for each request by scanning it. Match returns a
 * pointer into that vector, so a later Handle, which may reallocate it, leaves the pointer
 * dangling.
 */
#include "pkg/http/router.h"

#include <utility>

namespace brannock::http {
namespace {

bool IsSubtree(std::string_view pattern) { return pattern.ends_with('/'); }

}  // namespace

Result<void> Router::Handle(std::string pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/') {
    return Fail(pattern.empty() ? "http: invalid pattern" : "http: invalid pattern " + pattern);
  }
  // Calling an empty std::function would throw in Serve.
  if (!handler) return Fail("http: nil handler");
  for (const Route& route : routes_) {
    if (route.pattern == pattern) return Fail("http: multiple registrations for " + pattern);
  }
  routes_.push_back({std::move(pattern), std::move(handler)});
  return {};
}

const Handler* Router::Match(std::string_view path) const {
  const Route* best = nullptr;
  for (const Route& route : routes_) {
    // An exact match ends the scan, whatever subtree was found before it.
    if (route.pattern == path) return &route.handler;
    // With "/" and "/a/" registered, "/a/b" gets "/a/", but "/a" gets "/".
    if (IsSubtree(route.pattern) && path.starts_with(route.pattern) &&
        (best == nullptr || route.pattern.size() > best->pattern.size())) {
      best = &route;
    }
  }
  return best == nullptr ? nullptr : &best->handler;
}

boost::asio::awaitable<void> Router::Serve(const Request& request, Response& response) const {
  const Handler* handler = Match(request.path);
  if (handler == nullptr) {
    NotFound(response);
    co_return;
  }
  co_await (*handler)(request, response);
}

}  // namespace brannock::http
