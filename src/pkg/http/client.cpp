#include "pkg/http/client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "pkg/http/host_port.h"
#include "pkg/http/tls_client_config.h"
#include "pkg/http/wire_parser.h"
#include "pkg/units/errno_text.h"
#include "pkg/units/quote.h"
#include "pkg/units/trim.h"

namespace brannock::http {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// One stream type for both endpoint kinds: a generic stream socket connects to a sockaddr_un as
// well as to a sockaddr_in/in6, and beast's basic_stream adds the deadline handling.
using Stream = beast::basic_stream<net::generic::stream_protocol>;
// TLS runs on top of it; the deadline handling stays with the socket underneath.
using TlsStream = net::ssl::stream<Stream>;
using Parser = WireResponseParser<bhttp::buffer_body>;

constexpr auto kTuple = net::as_tuple(net::use_awaitable);

constexpr std::size_t kMaxIdlePerKey = 4;
constexpr auto kIdleLifetime = std::chrono::seconds(90);
constexpr std::size_t kDrainLimit = 512;
constexpr std::uint32_t kHeaderLimit = 1 << 20;
constexpr std::size_t kReadChunk = 16 * 1024;
// Socket reads for bulk body reads: a large service list arrives in few system calls (and few
// deadline timer arms) instead of the parser's 64 KiB steps.
constexpr std::size_t kBulkReadSize = 256 * 1024;

constexpr std::string_view kBroken = "net/http: HTTP/1.x transport connection broken: ";
constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";
constexpr std::string_view kCanceledText = "context canceled";

// A failure before the answer's head, still without the "Method \"url\": " prefix.
struct Failure {
  FailureKind kind = FailureKind::kOther;
  std::string cause;
  // Nothing came back on a pooled connection: the peer had closed it while it sat idle, so the
  // request may go again on a new one.
  bool stale = false;
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

// Failure texts shared by every phase: the request deadline, cancellation, a connect time-out.
std::optional<Failure> DeadlineFailure(const error_code& ec, Clock::time_point deadline) {
  if (ec == beast::error::timeout && Clock::now() >= deadline) {
    return Failure{FailureKind::kCanceled, std::string(kDeadlineExceeded)};
  }
  if (ec == net::error::operation_aborted) {
    return Failure{FailureKind::kCanceled, std::string(kCanceledText)};
  }
  return std::nullopt;
}

void ExpireAt(Stream& stream, Clock::time_point when) {
  if (when == Clock::time_point::max()) {
    stream.expires_never();
  } else {
    stream.expires_at(when);
  }
}

// ---- Proxy selection ----
// HTTP_PROXY (else http_proxy) names the proxy of http:// URLs, HTTPS_PROXY (else https_proxy)
// that of https:// ones (reached with CONNECT), "host[:port]" or an http:// URL (port 80 when
// none; its user information becomes a Basic Proxy-Authorization). A request goes through it
// unless its host is "localhost" or a loopback address, or matches an entry of NO_PROXY (else
// no_proxy), a comma-separated list: "*" matches every host; an IP address, or a CIDR range,
// matches the address; a name matches itself and every name below it, and ".name" or "*.name"
// only the names below it; an address or name with a ":port" matches that port only. (The rules
// of Go's ProxyFromEnvironment.)

struct NoProxyEntry {
  enum class Kind { kAll, kCidr, kIp, kDomain } kind = Kind::kAll;
  net::ip::address ip;
  unsigned prefix = 0;
  std::string domain;       // with a leading "."
  bool match_host = false;  // "foo.com" also matches foo.com itself, ".foo.com" only below it
  std::string port;         // empty: any
};

std::string Getenv(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return value;
  }
  return {};
}

bool PrefixMatch(const net::ip::address& net_ip, unsigned prefix, const net::ip::address& ip) {
  if (net_ip.is_v4() != ip.is_v4()) return false;
  std::vector<unsigned char> a, b;
  if (ip.is_v4()) {
    auto x = net_ip.to_v4().to_bytes(), y = ip.to_v4().to_bytes();
    a.assign(x.begin(), x.end());
    b.assign(y.begin(), y.end());
  } else {
    auto x = net_ip.to_v6().to_bytes(), y = ip.to_v6().to_bytes();
    a.assign(x.begin(), x.end());
    b.assign(y.begin(), y.end());
  }
  for (unsigned bit = 0; bit < prefix && bit < a.size() * 8; ++bit) {
    const unsigned mask = 0x80u >> (bit % 8);
    if ((a[bit / 8] & mask) != (b[bit / 8] & mask)) return false;
  }
  return true;
}

std::vector<NoProxyEntry> ParseNoProxy(std::string_view list) {
  std::vector<NoProxyEntry> entries;
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string item = Lower(units::TrimOws(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item.empty()) continue;
    if (item == "*") return {NoProxyEntry{}};
    NoProxyEntry entry;
    error_code ec;
    if (const auto slash = item.find('/'); slash != std::string::npos) {
      entry.ip = net::ip::make_address(item.substr(0, slash), ec);
      const std::string bits = item.substr(slash + 1);
      if (ec || bits.empty() || !std::all_of(bits.begin(), bits.end(), ::isdigit)) continue;
      entry.kind = NoProxyEntry::Kind::kCidr;
      entry.prefix = static_cast<unsigned>(std::stoul(bits.substr(0, 4)));
      entries.push_back(std::move(entry));
      continue;
    }
    std::string host = item, port;
    if (auto split = SplitHostPortLoosely(item)) {
      if (split->host.empty()) continue;
      host = std::move(split->host);
      port = std::move(split->port);
    }
    entry.port = port;
    if (auto ip = net::ip::make_address(host, ec); !ec) {
      entry.kind = NoProxyEntry::Kind::kIp;
      entry.ip = ip;
      entries.push_back(std::move(entry));
      continue;
    }
    if (host.starts_with("*.")) host.erase(0, 1);
    entry.kind = NoProxyEntry::Kind::kDomain;
    entry.match_host = host.front() != '.';
    entry.domain = entry.match_host ? "." + host : host;
    entries.push_back(std::move(entry));
  }
  return entries;
}

// A proxy setting fit for an error text: a password in it reads "xxxxx" (Go's URL.Redacted).
std::string RedactedProxy(std::string_view proxy) {
  const auto at = proxy.rfind('@');
  const auto scheme = proxy.find("://");
  const auto start = scheme == std::string_view::npos ? 0 : scheme + 3;
  if (at == std::string_view::npos || at < start) return std::string(proxy);
  const auto colon = proxy.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(proxy);
  return std::string(proxy.substr(0, colon + 1)) + "xxxxx" + std::string(proxy.substr(at));
}

struct ProxyConfig {
  bool enabled = false;
  std::string error;  // the proxy named in the environment is unusable
  std::string host, port;
  std::string authorization;  // Proxy-Authorization value, from the proxy URL's user info
  std::vector<NoProxyEntry> no_proxy;

  // The proxy for http:// requests (HTTP_PROXY), or for https:// ones (HTTPS_PROXY, which Go's
  // transport reads for them, with no fall-back to HTTP_PROXY).
  static ProxyConfig FromEnvironment(bool https) {
    ProxyConfig config;
    const std::string proxy =
        https ? Getenv("HTTPS_PROXY", "https_proxy") : Getenv("HTTP_PROXY", "http_proxy");
    if (proxy.empty()) return config;
    config.enabled = true;
    config.no_proxy = ParseNoProxy(Getenv("NO_PROXY", "no_proxy"));
    // A url_view refers to its text: the form with "http://" put before it must outlive it.
    const std::string with_scheme = "http://" + proxy;
    auto parsed = boost::urls::parse_uri(proxy);
    if (!parsed || !parsed->has_authority()) parsed = boost::urls::parse_uri(with_scheme);
    if (!parsed || parsed->encoded_host().empty()) {
      config.error = "invalid proxy address " + units::Quote(RedactedProxy(proxy));
      return config;
    }
    if (Lower(parsed->scheme()) != "http") {
      config.error = "unsupported proxy scheme " + units::Quote(parsed->scheme());
      return config;
    }
    config.host = std::string(parsed->encoded_host_address());
    config.port =
        parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port()) : "80";
    if (parsed->has_userinfo()) {
      const std::string user_pass = parsed->user() + ":" + parsed->password();
      std::string encoded(beast::detail::base64::encoded_size(user_pass.size()), '\0');
      encoded.resize(
          beast::detail::base64::encode(encoded.data(), user_pass.data(), user_pass.size()));
      config.authorization = "Basic " + encoded;
    }
    return config;
  }

  // Whether a request to host:port goes through the proxy.
  bool Applies(std::string_view host, std::string_view port) const {
    if (!enabled) return false;
    const std::string name = Lower(host);
    if (name == "localhost") return false;
    error_code ec;
    const auto ip = net::ip::make_address(name, ec);
    const bool is_ip = !ec;
    if (is_ip && ip.is_loopback()) return false;
    for (const auto& entry : no_proxy) {
      const bool port_ok = entry.port.empty() || entry.port == port;
      switch (entry.kind) {
        case NoProxyEntry::Kind::kAll:
          return false;
        case NoProxyEntry::Kind::kCidr:
          if (is_ip && PrefixMatch(entry.ip, entry.prefix, ip)) return false;
          break;
        case NoProxyEntry::Kind::kIp:
          if (is_ip && entry.ip == ip && port_ok) return false;
          break;
        case NoProxyEntry::Kind::kDomain:
          if ((name.ends_with(entry.domain) ||
               (entry.match_host && name == std::string_view(entry.domain).substr(1))) &&
              port_ok) {
            return false;
          }
          break;
      }
    }
    return true;
  }
};

// Where one request goes and how it is written.
struct Route {
  bool unix_socket = false;
  std::string dial_host, dial_port;  // TCP: the peer actually dialled (origin or proxy)
  std::string target;                // request-target: origin-form, or absolute-form to a proxy
  std::string host_header;
  std::string proxy_authorization;
  bool via_proxy = false;
  std::string tunnel;    // TLS through a proxy: the origin's host:port, asked for with CONNECT
  std::string tls_host;  // TLS: the origin's host, which its certificate must name
  std::string key;       // pool key
};

}  // namespace

// ---- Connections and the pool ----

// One connection, plain or TLS. Every read and write goes through the four operations below, so
// the HTTP code above them does not care which. A TLS peer that closes without close_notify
// reads as the end of the stream, as a plain one does.
struct ClientConnection {
  explicit ClientConnection(Stream s) : plain(std::move(s)) {}

  // The socket underneath, for its deadline and executor.
  Stream& socket() { return tls ? tls->next_layer() : *plain; }

  // Moves the socket under a TLS stream of `context`; the handshake is still to be made.
  void StartTls(net::ssl::context& context) {
    tls = std::make_unique<TlsStream>(std::move(*plain), context);
    plain.reset();
  }

  net::awaitable<std::tuple<error_code, std::size_t>> ReadSome(net::mutable_buffer into) {
    return OnStream([into](auto& stream) { return stream.async_read_some(into, kTuple); });
  }
  net::awaitable<std::tuple<error_code, std::size_t>> Write(
      const bhttp::request<bhttp::empty_body>& req) {
    return OnStream([&req](auto& stream) { return bhttp::async_write(stream, req, kTuple); });
  }
  net::awaitable<std::tuple<error_code, std::size_t>> ReadHeader(
      bhttp::basic_parser<false>& parser) {
    return OnStream([this, &parser](auto& stream) {
      return bhttp::async_read_header(stream, buffer, parser, kTuple);
    });
  }
  net::awaitable<std::tuple<error_code, std::size_t>> ReadBody(bhttp::basic_parser<false>& parser) {
    return OnStream([this, &parser](auto& stream) {
      return bhttp::async_read_some(stream, buffer, parser, kTuple);
    });
  }

  // Runs `op`, an operation started on the stream it is given, on the TLS stream when there is
  // one, else on the socket. (if/else, not ?: : g++ 12 mixes up the branches of a conditional
  // that holds co_await.)
  template <class Op>
  net::awaitable<std::tuple<error_code, std::size_t>> OnStream(Op op) {
    std::tuple<error_code, std::size_t> done;
    if (tls) {
      done = co_await op(*tls);
    } else {
      done = co_await op(*plain);
    }
    co_return Truncated(std::move(done));
  }

  static std::tuple<error_code, std::size_t> Truncated(std::tuple<error_code, std::size_t> done) {
    auto& [ec, n] = done;
    if (ec == net::ssl::error::stream_truncated) ec = net::error::eof;
    return done;
  }

  std::optional<Stream> plain;     // until TLS starts
  std::unique_ptr<TlsStream> tls;  // from then on; owns the socket
  beast::flat_buffer buffer;       // bytes read but not yet parsed
  std::string key;
  std::string peer;  // "unix /run/docker.sock", "tcp 10.1.2.3:2375": for read/write failure texts
  Clock::time_point idle_since;
};

struct Client::State {
  ClientOptions options;
  ProxyConfig proxy;

  // Idle connections by route key, most recently used last. Guarded by mu; a connection taken
  // out belongs to one request until it is put back or dropped.
  mutable std::mutex mu;
  std::map<std::string, std::vector<std::unique_ptr<ClientConnection>>> idle;

  // The most recently used live connection for `key` that belongs to `home`, the io_context of
  // the caller: its completions then stay on the caller's thread. Connections of other contexts
  // wait for requests from their own.
  std::unique_ptr<ClientConnection> TakeIdle(const std::string& key,
                                             const net::execution_context* home) {
    std::vector<std::unique_ptr<ClientConnection>> expired;
    std::unique_ptr<ClientConnection> conn;
    {
      std::lock_guard lock(mu);
      auto it = idle.find(key);
      if (it == idle.end()) return nullptr;
      auto& list = it->second;
      const auto now = Clock::now();
      std::erase_if(list, [&](std::unique_ptr<ClientConnection>& candidate) {
        if (now - candidate->idle_since <= kIdleLifetime) return false;
        expired.push_back(std::move(candidate));
        return true;
      });
      const auto pick = std::find_if(list.rbegin(), list.rend(), [&](const auto& candidate) {
        return &net::query(candidate->socket().get_executor(), net::execution::context) == home;
      });
      if (pick != list.rend()) {
        conn = std::move(*pick);
        list.erase(std::prev(pick.base()));
      }
    }
    return conn;  // expired ones close here, outside the lock
  }

  void PutIdle(std::unique_ptr<ClientConnection> conn) {
    conn->idle_since = Clock::now();
    std::unique_ptr<ClientConnection> evicted;
    std::lock_guard lock(mu);
    auto& list = idle[conn->key];
    if (list.size() >= kMaxIdlePerKey) {
      evicted = std::move(list.front());
      list.erase(list.begin());
    }
    list.push_back(std::move(conn));
  }

  std::expected<Route, std::string> MakeRoute(const ClientRequest& request) const {
    auto url = boost::urls::parse_uri(request.url);
    const bool tls = options.tls != nullptr;
    if (!url || url->scheme() != (tls ? "https" : "http") || !url->has_authority()) {
      return std::unexpected("unsupported URL " + units::Quote(request.url));
    }
    Route route;
    const std::string authority(url->encoded_host_and_port());
    route.host_header = request.host.empty() ? authority : request.host;
    std::string target(url->encoded_target());
    if (target.empty() || target.front() != '/') target.insert(0, "/");
    if (options.unix_socket) {
      route.unix_socket = true;
      route.target = std::move(target);
      route.key = "unix:" + *options.unix_socket;
      return route;
    }
    const std::string host(url->encoded_host_address());
    const std::string port = url->has_port() && !url->port().empty() ? std::string(url->port())
                             : tls                                   ? "443"
                                                                     : "80";
    if (tls) route.tls_host = host;
    if (options.proxy_from_environment && proxy.Applies(host, port)) {
      if (!proxy.error.empty()) return std::unexpected("proxyconnect tcp: " + proxy.error);
      route.via_proxy = true;
      route.dial_host = proxy.host;
      route.dial_port = proxy.port;
      route.proxy_authorization = proxy.authorization;
      if (tls) {
        // The proxy only relays bytes: the request itself is the origin's, in origin-form.
        route.tunnel = JoinHostPort(host, port);
        route.target = std::move(target);
      } else {
        route.target = "http://" + authority + target;
      }
    } else {
      route.dial_host = host;
      route.dial_port = port;
      route.target = std::move(target);
    }
    route.key = (tls ? "tls:" : "tcp:") + route.dial_host + ":" + route.dial_port;
    if (!route.tunnel.empty()) route.key += ">" + route.tunnel;
    return route;
  }
};

namespace {

using DialResult = std::expected<std::unique_ptr<ClientConnection>, Failure>;

std::string HostPortText(const net::ip::tcp::endpoint& ep) {
  return JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

// Connects `stream` to `ep`, bounded by `until`. The failure text reads "dial <what>: connect:
// <errno text>", or "dial <what>: i/o timeout" when `until` passes first.
net::awaitable<std::optional<Failure>> Connect(Stream& stream,
                                               const net::generic::stream_protocol::endpoint& ep,
                                               const std::string& what, bool unix_socket,
                                               Clock::time_point until,
                                               Clock::time_point deadline) {
  ExpireAt(stream, until);
  auto [ec] = co_await stream.async_connect(ep, kTuple);
  if (!ec) co_return std::nullopt;
  if (auto failure = DeadlineFailure(ec, deadline)) {
    co_return failure;
  }
  if (ec == beast::error::timeout) {
    co_return Failure{FailureKind::kCannotConnect, "dial " + what + ": i/o timeout"};
  }
  FailureKind kind = FailureKind::kOther;
  if (ec == net::error::access_denied || ec.value() == EPERM) {
    kind = FailureKind::kPermissionDenied;
  } else if (unix_socket || ec == net::error::connection_refused) {
    kind = FailureKind::kCannotConnect;
  }
  co_return Failure{kind, "dial " + what + ": connect: " + units::ErrnoText(ec)};
}

// A connected socket to the route's peer (the origin, or the proxy), without TLS yet.
net::awaitable<DialResult> DialSocket(const Client::State& state, const Route& route,
                                      Clock::time_point deadline) {
  auto executor = co_await net::this_coro::executor;
  const auto until = std::min(deadline, Clock::now() + state.options.connect_timeout);
  const std::string prefix = route.via_proxy ? "proxyconnect tcp: " : "";

  if (route.unix_socket) {
    const std::string& path = *state.options.unix_socket;
    const std::string what = "unix " + path;
    sockaddr_un sa{};
    const bool abstract = path.starts_with('@');
    // A path must leave room for the terminating NUL unless it names an abstract socket.
    if (path.empty() || path.size() > sizeof(sa.sun_path) ||
        (path.size() == sizeof(sa.sun_path) && !abstract)) {
      co_return std::unexpected(
          Failure{FailureKind::kCannotConnect, "dial " + what + ": connect: invalid argument"});
    }
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.data(), path.size());
    if (abstract) sa.sun_path[0] = '\0';
    const auto size = offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 0 : 1);
    net::generic::stream_protocol::endpoint ep(&sa, size, 0);
    Stream stream(executor);
    if (auto failure = co_await Connect(stream, ep, what, true, until, deadline)) {
      co_return std::unexpected(std::move(*failure));
    }
    auto conn = std::make_unique<ClientConnection>(std::move(stream));
    conn->peer = what;
    co_return conn;
  }

  std::vector<net::ip::tcp::endpoint> endpoints;
  error_code ec;
  const auto literal = net::ip::make_address(route.dial_host, ec);
  const unsigned long port_number =
      route.dial_port.empty() || route.dial_port.size() > 5 ||
              !std::all_of(route.dial_port.begin(), route.dial_port.end(), ::isdigit)
          ? 65536
          : std::stoul(route.dial_port);
  if (port_number > 65535) {
    co_return std::unexpected(Failure{
        FailureKind::kOther, prefix + "dial tcp: address " + route.dial_port + ": invalid port"});
  }
  if (!ec) {
    endpoints.emplace_back(literal, static_cast<unsigned short>(port_number));
  } else {
    // The system resolver bounds its own wait; the request deadline applies from the connect on.
    net::ip::tcp::resolver resolver(executor);
    auto [rec, results] = co_await resolver.async_resolve(
        route.dial_host, route.dial_port, net::ip::resolver_base::numeric_service, kTuple);
    if (rec) {
      if (auto failure = DeadlineFailure(rec, deadline)) co_return std::unexpected(*failure);
      const std::string cause =
          rec == net::error::host_not_found ? "no such host" : units::ErrnoText(rec);
      co_return std::unexpected(Failure{
          FailureKind::kOther, prefix + "dial tcp: lookup " + route.dial_host + ": " + cause});
    }
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }

  Failure last;
  for (const auto& endpoint : endpoints) {
    Stream stream(executor);
    net::generic::stream_protocol::endpoint ep(endpoint.data(), endpoint.size(), IPPROTO_TCP);
    const std::string what = "tcp " + HostPortText(endpoint);
    auto failure = co_await Connect(stream, ep, what, false, until, deadline);
    if (!failure) {
      auto conn = std::make_unique<ClientConnection>(std::move(stream));
      conn->peer = what;
      co_return conn;
    }
    failure->cause.insert(0, prefix);
    last = std::move(*failure);
    if (last.kind == FailureKind::kCanceled || Clock::now() >= until) break;
  }
  co_return std::unexpected(std::move(last));
}

// An OpenSSL failure as Go words its TLS errors: "tls: certificate verify failed: <why the
// chain or the name was refused>", "remote error: tls: <alert>" when the peer refused us (our
// client certificate, say), "tls: <OpenSSL's reason>" otherwise.
std::string TlsErrorText(const error_code& ec, SSL* ssl) {
  const auto code = static_cast<unsigned long>(ec.value());
  const int reason = ERR_GET_REASON(code);
  if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED && ssl != nullptr) {
    return std::string("tls: certificate verify failed: ") +
           X509_verify_cert_error_string(SSL_get_verify_result(ssl));
  }
  if (reason > SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256) {
    return std::string("remote error: tls: ") +
           SSL_alert_desc_string_long(reason - SSL_AD_REASON_OFFSET);
  }
  const char* text = ERR_reason_error_string(code);
  return std::string("tls: ") + (text != nullptr ? text : ec.message());
}

Failure IoFailure(const error_code& ec, Clock::time_point deadline, const ClientConnection& conn,
                  std::string_view op) {
  if (auto failure = DeadlineFailure(ec, deadline)) return *failure;
  if (ec == beast::error::timeout) return Failure{FailureKind::kOther, "i/o timeout"};
  if (ec.category() == net::error::get_ssl_category()) {
    return Failure{FailureKind::kTls,
                   TlsErrorText(ec, conn.tls ? conn.tls->native_handle() : nullptr)};
  }
  return Failure{FailureKind::kOther, std::string(op) + " " + conn.peer + ": " + std::string(op) +
                                          ": " + units::ErrnoText(ec)};
}

// CONNECT through the proxy `conn` is connected to, for the route's origin; Go's transport
// gives the proxy a minute to answer. A refusal fails with the text of the proxy's status line
// after the code ("Forbidden"), as Go's does.
net::awaitable<std::optional<Failure>> Tunnel(ClientConnection& conn, const Route& route,
                                              Clock::time_point deadline) {
  ExpireAt(conn.socket(), std::min(deadline, Clock::now() + std::chrono::minutes(1)));
  bhttp::request<bhttp::empty_body> req(bhttp::verb::connect, route.tunnel, 11);
  req.set(bhttp::field::host, route.tunnel);
  if (!route.proxy_authorization.empty()) {
    req.set(bhttp::field::proxy_authorization, route.proxy_authorization);
  }
  if (auto [ec, n] = co_await conn.Write(req); ec) co_return IoFailure(ec, deadline, conn, "write");
  bhttp::response_parser<bhttp::empty_body> parser;
  parser.skip(true);  // an answer to CONNECT has no body: the tunnel follows its head
  if (auto [ec, n] = co_await conn.ReadHeader(parser); ec) {
    if (ec == bhttp::error::partial_message || ec == net::error::eof) {
      co_return Failure{FailureKind::kOther, "unexpected EOF"};
    }
    co_return IoFailure(ec, deadline, conn, "read");
  }
  if (parser.get().result_int() != 200) {
    const std::string reason(parser.get().reason());
    co_return Failure{FailureKind::kOther, reason.empty() ? "unknown status code" : reason};
  }
  if (conn.buffer.size() != 0) {
    co_return Failure{FailureKind::kOther, "proxy sent data after its CONNECT answer"};
  }
  co_return std::nullopt;
}

// The TLS handshake on `conn`, checking the peer's certificate for `host` (the context's
// server_name instead when it has one): a DNS name is also sent as SNI, an IP address is matched
// against the certificate's IP addresses. Bounded by `until`, like the connect before it.
net::awaitable<std::optional<Failure>> Handshake(ClientConnection& conn,
                                                 const TlsClientContext& tls,
                                                 const std::string& host, Clock::time_point until,
                                                 Clock::time_point deadline) {
  conn.StartTls(tls.context());
  SSL* ssl = conn.tls->native_handle();
  const std::string& name = tls.server_name().empty() ? host : tls.server_name();
  error_code not_ip;
  (void)net::ip::make_address(name, not_ip);
  if (not_ip) SSL_set_tlsext_host_name(ssl, name.c_str());
  if (tls.verify()) {
    if (!not_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
    } else {
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(ssl, name.c_str());
    }
  }
  ExpireAt(conn.socket(), until);
  auto [ec] = co_await conn.tls->async_handshake(net::ssl::stream_base::client, kTuple);
  if (!ec) co_return std::nullopt;
  if (auto failure = DeadlineFailure(ec, deadline)) co_return failure;
  if (ec == beast::error::timeout) {
    co_return Failure{FailureKind::kCannotConnect, "net/http: TLS handshake timeout"};
  }
  if (ec == net::error::eof || ec == net::ssl::error::stream_truncated) {
    co_return Failure{FailureKind::kTls, "tls: connection closed during the handshake"};
  }
  co_return IoFailure(ec, deadline, conn, "read");
}

net::awaitable<DialResult> Dial(const Client::State& state, const Route& route,
                                Clock::time_point deadline) {
  auto dialed = co_await DialSocket(state, route, deadline);
  if (!dialed || !state.options.tls) co_return dialed;
  ClientConnection& conn = **dialed;
  if (!route.tunnel.empty()) {
    if (auto failure = co_await Tunnel(conn, route, deadline)) {
      co_return std::unexpected(std::move(*failure));
    }
  }
  const auto until = std::min(deadline, Clock::now() + state.options.connect_timeout);
  if (auto failure =
          co_await Handshake(conn, *state.options.tls, route.tls_host, until, deadline)) {
    co_return std::unexpected(std::move(*failure));
  }
  co_return dialed;
}

// Checks a status line before any header is looked at: "HTTP/<digits>.<digits>", a space, and a
// three-digit code. The failure names the first part that is wrong; nullopt when the line is
// HTTP. A line without a space is no HTTP at all (a TLS server's answer, say).
std::optional<Failure> CheckStatusLine(std::string_view line) {
  auto broken = [](FailureKind kind, std::string_view what, std::string_view value) {
    return Failure{kind, std::string(kBroken) + std::string(what) + " " + units::Quote(value)};
  };
  const auto space = line.find(' ');
  if (space == std::string_view::npos) {
    return broken(FailureKind::kMalformedResponse, "malformed HTTP response", line);
  }
  const std::string_view proto = line.substr(0, space);
  std::string_view status = line.substr(space + 1);
  while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
  const std::string_view code = status.substr(0, status.find(' '));
  if (code.size() != 3 || !std::all_of(code.begin(), code.end(), ::isdigit)) {
    return broken(FailureKind::kOther, "malformed HTTP status code", code);
  }
  const auto dot = proto.find('.');
  const auto digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), ::isdigit);
  };
  if (!proto.starts_with("HTTP/") || dot == std::string_view::npos ||
      !digits(proto.substr(5, dot - 5)) || !digits(proto.substr(dot + 1))) {
    return broken(FailureKind::kOther, "malformed HTTP version", proto);
  }
  return std::nullopt;
}

// Reads until the buffer holds the whole status line, and checks it.
net::awaitable<std::optional<Failure>> ReadStatusLine(ClientConnection& conn,
                                                      Clock::time_point deadline) {
  for (;;) {
    const auto data = conn.buffer.data();
    const std::string_view seen(static_cast<const char*>(data.data()), data.size());
    if (const auto newline = seen.find('\n'); newline != std::string_view::npos) {
      std::string_view line = seen.substr(0, newline);
      if (line.ends_with('\r')) line.remove_suffix(1);
      co_return CheckStatusLine(line);
    }
    if (seen.size() >= kHeaderLimit) co_return std::nullopt;  // the parser reports the overflow
    auto [ec, n] = co_await conn.ReadSome(conn.buffer.prepare(kReadChunk));
    conn.buffer.commit(n);
    if (!ec) continue;
    if (ec == net::error::eof) {
      if (conn.buffer.size() == 0) co_return Failure{FailureKind::kOther, "EOF", true};
      const auto rest = conn.buffer.data();
      std::string_view line(static_cast<const char*>(rest.data()), rest.size());
      if (auto failure = CheckStatusLine(line)) co_return failure;
      co_return Failure{FailureKind::kOther, "unexpected EOF"};
    }
    Failure failure = IoFailure(ec, deadline, conn, "read");
    failure.stale = conn.buffer.size() == 0 && failure.kind != FailureKind::kCanceled;
    co_return failure;
  }
}

// Streaming gunzip of a response body.
class Inflater {
 public:
  Inflater() { ok_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&zs_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  bool NeedsInput() const { return zs_.avail_in == 0; }
  std::span<char> InputBuffer() { return input_; }
  void SetInput(std::size_t n) {
    zs_.next_in = reinterpret_cast<Bytef*>(input_.data());
    zs_.avail_in = static_cast<uInt>(n);
  }
  bool ended() const { return ended_; }

  // Inflates into `out`; the count produced, or an error text.
  Result<std::size_t> Inflate(std::span<char> out) {
    if (!ok_) return Fail("gzip: invalid header");
    zs_.next_out = reinterpret_cast<Bytef*>(out.data());
    zs_.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&zs_, Z_NO_FLUSH);
    const std::size_t produced = out.size() - zs_.avail_out;
    if (rc == Z_STREAM_END) ended_ = true;
    if (rc == Z_OK || rc == Z_STREAM_END || (rc == Z_BUF_ERROR && produced == 0)) return produced;
    if (zs_.total_out == 0 && zs_.total_in < 10) return Fail("gzip: invalid header");
    return Fail("flate: corrupt input");
  }

 private:
  z_stream zs_{};
  bool ok_ = false;
  bool ended_ = false;
  std::array<char, kReadChunk> input_{};
};

}  // namespace

// ---- ClientResponse ----

struct ClientResponse::Impl {
  std::shared_ptr<Client::State> state;
  std::unique_ptr<ClientConnection> conn;
  std::unique_ptr<Parser> parser;
  Clock::time_point deadline;
  Response head;
  std::unique_ptr<Inflater> inflater;  // set when the body arrives gzip-compressed
  std::optional<Error> pending;        // a read error to report after the bytes before it
  bool broken = false;                 // the connection failed mid-body: never pool it

  Error BodyError(const error_code& ec) {
    broken = true;
    if (ec == bhttp::error::partial_message || ec == net::error::eof)
      return Error("unexpected EOF");
    if (ec == beast::error::timeout) {
      return Error(std::string(Clock::now() >= deadline ? kDeadlineExceeded : "i/o timeout"));
    }
    if (ec == net::error::operation_aborted) return Error(std::string(kCanceledText));
    return Error(ec.message());
  }

  // Raw (still encoded) body bytes.
  net::awaitable<Result<std::size_t>> ReadRaw(std::span<char> out) {
    if (pending) co_return std::unexpected(*pending);
    if (!conn || out.empty()) co_return 0;
    while (!parser->is_done()) {
      if (out.size() >= kReadChunk && conn->buffer.size() == 0) {
        // Fill the buffer in one large read; the parser below then works from memory.
        auto [ec, n] = co_await conn->ReadSome(conn->buffer.prepare(kBulkReadSize));
        conn->buffer.commit(n);
        if (ec == net::error::eof) {
          // The peer closed: a body that runs to the end of the connection is complete, any
          // other is cut short ("unexpected EOF").
          error_code end;
          parser->put_eof(end);
          if (end) co_return std::unexpected(BodyError(end));
          continue;
        }
        if (ec) co_return std::unexpected(BodyError(ec));
      }
      auto& body = parser->get().body();
      body.data = out.data();
      body.size = out.size();
      auto [ec, n] = co_await conn->ReadBody(*parser);
      const std::size_t got = out.size() - parser->get().body().size;
      parser->get().body().data = nullptr;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        Error error = BodyError(ec);
        if (got == 0) co_return std::unexpected(error);
        pending = std::move(error);
      }
      if (got > 0) co_return got;
    }
    co_return 0;
  }

  net::awaitable<Result<std::size_t>> Read(std::span<char> out) {
    if (!inflater) co_return co_await ReadRaw(out);
    while (!inflater->ended()) {
      if (inflater->NeedsInput()) {
        auto got = co_await ReadRaw(inflater->InputBuffer());
        if (!got) co_return got;
        if (*got == 0) co_return Fail("unexpected EOF");
        inflater->SetInput(*got);
      }
      auto produced = inflater->Inflate(out);
      if (!produced) {
        broken = true;
        co_return produced;
      }
      if (*produced > 0) co_return produced;
    }
    co_return 0;
  }

  net::awaitable<void> Close() {
    if (!conn) co_return;
    std::array<char, kDrainLimit> scratch{};
    std::size_t left = kDrainLimit;
    while (!broken && !parser->is_done() && left > 0) {
      auto got = co_await ReadRaw(std::span<char>(scratch.data(), left));
      if (!got || *got == 0) break;
      left -= *got;
    }
    if (!broken && !pending && parser->is_done() && parser->keep_alive() &&
        conn->buffer.size() == 0) {
      conn->socket().expires_never();
      conn->buffer.shrink_to_fit();  // an idle connection keeps no bulk read buffer
      state->PutIdle(std::move(conn));
    }
    conn.reset();
  }
};

ClientResponse::ClientResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ClientResponse::ClientResponse(ClientResponse&&) noexcept = default;
ClientResponse& ClientResponse::operator=(ClientResponse&&) noexcept = default;
ClientResponse::~ClientResponse() = default;

int ClientResponse::status() const { return impl_->head.status; }

std::string_view ClientResponse::Header(std::string_view name) const {
  return impl_->head.Header(name);
}

const HeaderList& ClientResponse::headers() const { return impl_->head.headers; }

net::awaitable<Result<std::size_t>> ClientResponse::ReadSome(std::span<char> out) {
  Result<std::size_t> result = 0;
  try {
    result = co_await impl_->Read(out);
  } catch (const boost::system::system_error&) {
    impl_->broken = true;
    result = Fail(std::string(kCanceledText));
  }
  co_return result;
}

net::awaitable<Result<std::string>> ClientResponse::ReadAll(std::size_t limit) {
  std::string body;
  std::array<char, kReadChunk> chunk{};
  while (body.size() < limit) {
    const std::size_t want = std::min(chunk.size(), limit - body.size());
    auto got = co_await ReadSome(std::span<char>(chunk.data(), want));
    if (!got) co_return std::unexpected(got.error());
    if (*got == 0) break;
    body.append(chunk.data(), *got);
  }
  co_return body;
}

net::awaitable<void> ClientResponse::Close() {
  if (!impl_) co_return;
  try {
    co_await impl_->Close();
  } catch (const boost::system::system_error&) {
    impl_->conn.reset();
  }
}

std::string FailureOp(std::string_view method) {
  std::string op(method);
  for (std::size_t i = 1; i < op.size(); ++i) {
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  }
  return op;
}

// ---- Client ----

Client::Client(ClientOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  if (state_->options.unix_socket) {
    state_->options.compression = false;
    state_->options.proxy_from_environment = false;
  }
  if (state_->options.proxy_from_environment) {
    state_->proxy = ProxyConfig::FromEnvironment(state_->options.tls != nullptr);
  }
}

Client::~Client() = default;

void Client::CloseIdleConnections() {
  decltype(state_->idle) idle;
  {
    std::lock_guard lock(state_->mu);
    idle.swap(state_->idle);
  }
}

namespace {

using Head = std::expected<std::unique_ptr<ClientResponse::Impl>, Failure>;

// Writes the request on `conn` and reads the answer's head.
net::awaitable<Head> RoundTrip(std::unique_ptr<ClientConnection>& conn,
                               const ClientRequest& request, const Route& route, bool gzip,
                               Clock::time_point deadline) {
  ExpireAt(conn->socket(), deadline);
  bhttp::request<bhttp::empty_body> req;
  req.method_string(request.method);
  req.target(route.target);
  req.version(11);
  req.set(bhttp::field::host, route.host_header);
  for (const auto& [name, value] : request.headers) req.insert(name, value);
  // The proxy's credentials go to the proxy only: in a tunnel they went with the CONNECT.
  if (!route.proxy_authorization.empty() && route.tunnel.empty()) {
    req.set(bhttp::field::proxy_authorization, route.proxy_authorization);
  }
  if (gzip) req.set(bhttp::field::accept_encoding, "gzip");
  if (auto [ec, n] = co_await conn->Write(req); ec) {
    Failure failure = IoFailure(ec, deadline, *conn, "write");
    failure.stale = failure.kind != FailureKind::kCanceled;
    co_return std::unexpected(failure);
  }

  const bool head_request = EqualFold(request.method, "HEAD");
  for (;;) {
    if (auto failure = co_await ReadStatusLine(*conn, deadline)) {
      co_return std::unexpected(std::move(*failure));
    }
    auto parser = std::make_unique<Parser>();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(boost::none);
    if (head_request) parser->skip(true);
    if (auto [ec, n] = co_await conn->ReadHeader(*parser); ec) {
      if (auto failure = DeadlineFailure(ec, deadline)) co_return std::unexpected(*failure);
      if (ec == bhttp::error::partial_message || ec == net::error::eof) {
        co_return std::unexpected(Failure{FailureKind::kOther, "unexpected EOF"});
      }
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_field).category()) {
        co_return std::unexpected(
            Failure{FailureKind::kOther, std::string(kBroken) + ec.message()});
      }
      co_return std::unexpected(IoFailure(ec, deadline, *conn, "read"));
    }
    const int status = parser->get().result_int();
    // Interim answers (100 Continue and the like) precede the real one.
    if (status >= 100 && status < 200 && status != 101) continue;

    auto impl = std::make_unique<ClientResponse::Impl>();
    impl->head.status = status;
    for (const auto& field : parser->get()) {
      impl->head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    if (gzip && EqualFold(units::TrimOws(impl->head.Header("Content-Encoding")), "gzip") &&
        !parser->is_done()) {
      impl->inflater = std::make_unique<Inflater>();
      impl->head.DelHeader("Content-Encoding");
      impl->head.DelHeader("Content-Length");
    }
    impl->conn = std::move(conn);
    impl->parser = std::move(parser);
    impl->deadline = deadline;
    co_return impl;
  }
}

bool HasHeader(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return EqualFold(h.first, name); });
}

}  // namespace

net::awaitable<std::expected<ClientResponse, ClientError>> Client::Send(
    ClientRequest request, Clock::time_point deadline) {
  auto state = state_;
  const std::string prefix = FailureOp(request.method) + " \"" + request.url + "\": ";
  auto route = state->MakeRoute(request);
  if (!route) {
    co_return std::unexpected(ClientError{FailureKind::kOther, prefix + route.error()});
  }
  const bool gzip = state->options.compression && !EqualFold(request.method, "HEAD") &&
                    !HasHeader(request.headers, "Accept-Encoding") &&
                    !HasHeader(request.headers, "Range");

  const auto executor = co_await net::this_coro::executor;
  const net::execution_context* home = &net::query(executor, net::execution::context);
  Failure failure{FailureKind::kCanceled, std::string(kCanceledText)};
  try {
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto conn = attempt == 0 ? state->TakeIdle(route->key, home) : nullptr;
      const bool reused = conn != nullptr;
      if (!conn) {
        if (Clock::now() >= deadline) {
          failure = Failure{FailureKind::kCanceled, std::string(kDeadlineExceeded)};
          break;
        }
        auto dialed = co_await Dial(*state, *route, deadline);
        if (!dialed) {
          failure = std::move(dialed.error());
          break;
        }
        conn = std::move(*dialed);
        conn->key = route->key;
      }
      auto head = co_await RoundTrip(conn, request, *route, gzip, deadline);
      if (head) {
        (*head)->state = state;
        co_return ClientResponse(std::move(*head));
      }
      failure = std::move(head.error());
      if (!(reused && failure.stale)) break;
    }
  } catch (const boost::system::system_error&) {
    failure = Failure{FailureKind::kCanceled, std::string(kCanceledText)};
  }
  co_return std::unexpected(ClientError{failure.kind, prefix + failure.cause});
}

}  // namespace brannock::http
