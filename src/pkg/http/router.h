#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/http/message.h"
#include "pkg/utils/error.h"

namespace brannock::http {

// A handler answers one request by filling `response`. It may suspend (the metrics handler awaits
// the Docker Engine); it must not throw. When the client closes its connection while the handler
// runs, the handler's coroutine gets terminal cancellation: what it awaits ends with
// operation_aborted (thrown under use_awaitable) and its reply is dropped unsent.
using Handler = std::function<boost::asio::awaitable<void>(const Request&, Response&)>;

// Path router. A pattern without a trailing "/" matches only that exact path; a pattern ending
// in "/" matches its whole subtree, the longest such pattern winning; "/" takes every path no
// other pattern takes. Method, host and query play no part. Paths with no match get NotFound.
// Built during set-up, read-only while serving.
class Router {
 public:
  // Registers `handler` for `pattern`, which must begin with "/". Refuses a pattern that is already
  // registered ("http: multiple registrations for /metrics"), leaving the router unchanged.
  Result<void> Handle(std::string pattern, Handler handler);

  // The handler for `path`, or nullptr.
  const Handler* Match(std::string_view path) const;

  boost::asio::awaitable<void> Serve(const Request& request, Response& response) const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace brannock::http
