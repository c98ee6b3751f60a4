#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/utils/error.h"

namespace boost::asio {
class io_context;
namespace ssl {
class context;
}
}  // namespace boost::asio

namespace brannock::http {

class Router;

// The text of the result that ListenAndServe returns after Shutdown.
inline constexpr std::string_view kServerClosed = "http: Server closed";

// Bounds on what one client can hold. Each must be above zero.
struct ServerLimits {
  // A request (head and body) must arrive within this, counted from the accept for a connection's
  // first request and from its first byte for a later one; otherwise the connection closes.
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(30);
  // A kept-alive connection that sends no byte of a next request for this long is closed.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::minutes(10);
  // A reply of which the client takes no byte for this long is dropped, with the connection. This
  // bounds the absence of progress, not the whole write: a slow reader is never cut.
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(60);
  // Connections open at once. At the cap the server stops accepting (new connections wait in the
  // listen backlog) until one closes; the open ones are served as ever.
  std::size_t max_connections = 1024;
};

// Asked at each accepted TLS connection for the context of its handshake, on the connection's
// thread; null closes the connection.
using TlsContexts = std::function<std::shared_ptr<boost::asio::ssl::context>()>;

// HTTP/1.1 server: one coroutine per connection, keep-alive, requests answered through a Router,
// within the time and connection limits of ServerLimits, over plain TCP or TLS. The io_contexts are
// run by the caller's threads and must outlive the server.
class HttpServer {
 public:
  // `address` is "host:port" as the service formats it ("127.0.0.1:9053"; an empty host listens on
  // every address). The listener runs on `ioc`; each accepted connection lives on one of
  // `session_contexts` in turn (all on `ioc` when none are given), on a strand of its own: its
  // reads and writes run there, and so does the router's handler, which may await work it runs
  // on another context. Work left pending at the end ties the contexts together (an accept holds
  // a socket of the next session context, a session the listener's strand): shut them all down
  // before destroying any.
  HttpServer(boost::asio::io_context& ioc, std::string address,
             std::shared_ptr<const Router> router,
             std::vector<boost::asio::io_context*> session_contexts = {}, ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listener and serves until Shutdown. Blocks the calling thread, which must not be one
  // that runs the io_context. Returns Error(kServerClosed) after Shutdown, or the listen error
  // ("listen tcp 127.0.0.1:9053: bind: address already in use").
  Result<void> ListenAndServe();

  // The two halves of ListenAndServe, for callers that need the bound port before serving.
  // Listen resolves the address and opens the listener (SO_REUSEADDR); it does not block.
  // Serve accepts on that listener until Shutdown (Error(kServerClosed)) or a fatal accept error,
  // blocking like ListenAndServe. Each is called at most once.
  Result<void> Listen();
  Result<void> Serve();

  // Serves HTTPS instead of HTTP; called before Serve. The TLS handshake counts against the
  // header limit from the accept, like the first request after it. A client that speaks plain
  // HTTP gets 400 "Client sent an HTTP request to an HTTPS server." and the connection closes.
  void ServeTls(TlsContexts contexts);

  // Runs `hook` at each accepted connection, on its thread, before anything is read from it (and
  // before the TLS context is asked for); called before Serve.
  void OnConnection(std::function<void()> hook);

  // The local port of the open listener (useful with port 0), or 0 before Listen succeeded.
  int port() const;

  // Graceful stop: stops accepting at once, closes idle connections, waits for busy ones to finish.
  // A connection is idle from its accept or its last reply until the first byte of its next
  // request; a busy one gets its current reply (with "Connection: close") and is then closed.
  // Returns once the listener is closed and no connection is busy, or Error("context deadline
  // exceeded") when `deadline` passes first; busy connections are then left as they are. Safe to
  // call from any thread but the io_context's, and more than once.
  Result<void> Shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace brannock::http
