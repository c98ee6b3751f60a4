#pragma once

// Asynchronous HTTP/1.1 client for one kind of endpoint: a Unix-domain socket, TCP, or TLS over
// TCP (https:// URLs, when the options carry a TLS context). Failure
// texts follow Go's net/http, because operators and the Docker tooling already know them:
//   Get "http://docker/v1.41/services": EOF
//   Head "http://docker/_ping": dial unix /run/docker.sock: connect: connection refused

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/http/message.h"
#include "pkg/utils/error.h"

namespace brannock::http {

class TlsClientContext;

struct ClientOptions {
  // Set: every connection goes to this Unix-domain socket, whatever host the URL names.
  // Unset: TCP to the URL's host and port (80 when the URL has none).
  std::optional<std::string> unix_socket{};
  // Bound on establishing one connection (name lookup excluded).
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(10);
  // TCP only: ask for gzip (GET) and hand out the inflated body.
  bool compression = false;
  // TCP only: forward through the proxy that HTTP_PROXY/http_proxy name, unless NO_PROXY/no_proxy
  // or a loopback host exempts the target. The environment is read once, at construction.
  // With TLS (https:// URLs) the proxy comes from HTTPS_PROXY/https_proxy instead, and the
  // connection to the origin is tunnelled through it with CONNECT.
  bool proxy_from_environment = false;
  // Set: every connection speaks TLS with this context and requests take https:// URLs; the
  // peer's certificate must name the URL's host (or the context's server_name). Unset: plain
  // HTTP, http:// URLs.
  std::shared_ptr<const TlsClientContext> tls{};
};

// How a request failed without an HTTP answer. Callers that grade failures (the Docker Engine
// client does) rely on these classes, the text is for people.
enum class FailureKind {
  kMalformedResponse,  // the peer answered, but not in HTTP (a TLS server, for instance)
  kPermissionDenied,   // connect() refused by file mode or policy (EACCES, EPERM)
  kCannotConnect,      // connection refused, connect time-out, socket missing or unusable
  kTls,                // the TLS handshake or a TLS record failed: certificate not trusted, wrong
                       // name, refused by the peer ("tls: ..." or "remote error: tls: ...")
  kCanceled,           // the request's deadline passed or the awaiting coroutine was cancelled
  kOther,              // closed without an answer ("EOF"), name lookup, broken answer, ...
};

struct ClientError {
  FailureKind kind = FailureKind::kOther;
  std::string text;  // Method "url": cause
};

// The operation word that begins a request's failure text, as in `Get "http://docker/x": EOF`:
// the method with its first letter as written and the others in lower case, "GET" -> "Get" (the
// operation of a url.Error in Go's net/http).
std::string FailureOp(std::string_view method);

struct ClientRequest {
  std::string method = "GET";
  std::string url{};  // absolute: http://host[:port]/path[?query], https:// with TLS
  // Host header; empty: the URL's host[:port]. A Unix-socket peer gets whatever the caller sets.
  std::string host{};
  HeaderList headers{};  // sent as given, after Host
};

// An answer whose head has arrived; its body is read on demand. Owns the connection until
// Close() hands it back to the pool, or until destruction drops it. One coroutine at a time.
class ClientResponse {
 public:
  struct Impl;
  explicit ClientResponse(std::unique_ptr<Impl> impl);
  ClientResponse(ClientResponse&&) noexcept;
  ClientResponse& operator=(ClientResponse&&) noexcept;
  ~ClientResponse();

  int status() const;
  // First value of header `name` (case-insensitive), empty when absent. With transparent gzip,
  // Content-Encoding and Content-Length are removed, as the body handed out is the inflated one.
  std::string_view Header(std::string_view name) const;
  const HeaderList& headers() const;

  // Next bytes of the body into `out`; 0 once the body has ended. Errors read like Go's body
  // errors: "unexpected EOF", "context deadline exceeded", "context canceled".
  boost::asio::awaitable<Result<std::size_t>> ReadSome(std::span<char> out);

  // The body up to `limit` bytes: stops there and leaves the rest unread.
  boost::asio::awaitable<Result<std::string>> ReadAll(std::size_t limit);

  // Reads and discards at most 512 bytes of what is left of the body; if that reaches its end
  // and the peer keeps the connection open, the connection goes back to the idle pool.
  boost::asio::awaitable<void> Close();

 private:
  std::unique_ptr<Impl> impl_;
};

// Thread-safe: any number of coroutines may send at once, on any thread running the io_context;
// they share a pool of idle connections.
class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `request` over an idle pooled connection or a new one (connections come from the
  // awaiting coroutine's executor, and a pooled one is reused only by requests on its own
  // io_context, so that its completions stay on one thread) and waits for the answer's head.
  // Redirects are not followed: a 3xx is an answer like any other. Everything, connecting included,
  // is abandoned at `deadline` (kCanceled, "context deadline exceeded"); terminal cancellation of
  // the awaiting coroutine ends it the same way ("context canceled"). A pooled connection that
  // turns out to be closed by the peer before it answered is replaced by a new one, once.
  boost::asio::awaitable<std::expected<ClientResponse, ClientError>> Send(
      ClientRequest request, std::chrono::steady_clock::time_point deadline =
                                 std::chrono::steady_clock::time_point::max());

  // Closes the idle connections; requests in flight keep theirs and may pool them afterwards.
  void CloseIdleConnections();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brannock::http
