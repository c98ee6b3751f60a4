#include "pkg/http/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/http/host_port.h"
#include "pkg/http/router.h"
#include "pkg/http/wire_parser.h"
#include "pkg/logger/log.h"
#include "pkg/units/errno_text.h"
#include "pkg/utils/memory.h"

namespace brannock::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr auto kAsTuple = net::as_tuple(net::use_awaitable);

// Request line plus header fields: 1 MiB with 4 KiB of slack, as HTTP clients have come to expect.
constexpr std::uint32_t kMaxHeaderBytes = (1u << 20) + 4096;
// No route reads a request body; a larger one is refused (413) instead of being buffered.
constexpr std::uint64_t kMaxBodyBytes = 1u << 20;
// After an error reply the write side is shut and the socket kept this long before closing, so
// that request bytes still arriving do not reset the connection before the client read the reply.
constexpr auto kLingerAfterErrorReply = 500ms;
// A reply body at least this large gives its memory back to the system once it is written or
// dropped.
constexpr std::size_t kReleaseAfterReplyBytes = 8 << 20;
// The first read of a request: a whole scrape request fits.
constexpr std::size_t kFirstRead = 4096;

// ---------------------------------------------------------------------------------------------
// Listen address: "host:port" (host_port.h), the port by number or service name, the host by
// address or name.

// A decimal port with an optional sign (empty means 0), or a service name from the services
// database.
Result<int> LookupPort(const std::string& service) {
  if (service.empty()) return 0;
  std::string_view digits = service;
  const bool negative = digits.front() == '-';
  if (digits.front() == '+' || negative) digits.remove_prefix(1);
  const bool numeric =
      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!numeric) {
    std::string name = service;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    servent entry{};
    servent* found = nullptr;
    std::array<char, 4096> scratch{};
    if (getservbyname_r(name.c_str(), "tcp", &entry, scratch.data(), scratch.size(), &found) == 0 &&
        found != nullptr) {
      return static_cast<int>(ntohs(static_cast<std::uint16_t>(found->s_port)));
    }
    return Fail("lookup tcp/" + service + ": unknown port");
  }
  // Saturates instead of overflowing; anything beyond 65535 is refused below anyway.
  long value = 0;
  for (char c : digits) value = std::min(value * 10 + (c - '0'), 1L << 30);
  if (negative) value = -value;
  if (value < 0 || value > 0xFFFF) return Fail(AddressError(service, "invalid port"));
  return static_cast<int>(value);
}

// The address to bind: nullopt for an empty host (every local address), an IP literal as written,
// or the first IPv4 address of a host name (its first IPv6 address when it has no IPv4 one).
Result<std::optional<net::ip::address>> LookupHost(const std::string& host) {
  if (host.empty()) return std::nullopt;
  error_code ec;
  const net::ip::address literal = net::ip::make_address(host, ec);
  if (!ec) return literal;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    std::string why;
    if (rc == EAI_NONAME
#ifdef EAI_NODATA
        || rc == EAI_NODATA
#endif
    ) {
      why = "no such host";
    } else if (rc == EAI_SYSTEM) {
      why = units::ErrnoText(errno);
    } else {
      why = gai_strerror(rc);
      if (!why.empty())
        why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    }
    return Fail("lookup " + host + ": " + why);
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, &freeaddrinfo);
  std::optional<net::ip::address> v6;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      return net::ip::address(net::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
    }
    if (ai->ai_family == AF_INET6 && !v6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      net::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), sin6->sin6_addr.s6_addr, bytes.size());
      v6 = net::ip::address_v6(bytes, sin6->sin6_scope_id);
    }
  }
  if (v6) return v6;
  return Fail("lookup " + host + ": no suitable address found");
}

// "127.0.0.1:9053", "[::1]:9053", or ":9053" for every address.
std::string AddressText(const std::optional<net::ip::address>& ip, unsigned port) {
  return JoinHostPort(ip ? ip->to_string() : std::string(), std::to_string(port));
}

// Opens, binds and listens. An empty `ip` means every address: one dual-stack IPv6 socket, or an
// IPv4 one where IPv6 is unavailable. SO_REUSEADDR lets a restart bind while old connections of
// the previous run linger in TIME_WAIT.
Result<void> OpenAcceptor(tcp::acceptor& acceptor, const std::optional<net::ip::address>& ip,
                          int port) {
  const auto fail = [&](std::string_view call, const error_code& ec) {
    error_code ignored;
    acceptor.close(ignored);
    return Fail("listen tcp " + AddressText(ip, static_cast<unsigned>(port)) + ": " +
                std::string(call) + ": " + units::ErrnoText(ec));
  };
  const auto port_number = static_cast<unsigned short>(port);
  error_code ec;
  tcp::endpoint endpoint;
  if (ip) {
    endpoint = tcp::endpoint(*ip, port_number);
    acceptor.open(endpoint.protocol(), ec);
  } else {
    endpoint = tcp::endpoint(tcp::v6(), port_number);
    acceptor.open(tcp::v6(), ec);
    if (!ec) acceptor.set_option(net::ip::v6_only(false), ec);
    if (ec) {
      error_code ignored;
      acceptor.close(ignored);
      endpoint = tcp::endpoint(tcp::v4(), port_number);
      acceptor.open(tcp::v4(), ec);
    }
  }
  if (ec) return fail("socket", ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail("setsockopt", ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind", ec);
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  return {};
}

// Accept failures that pass (descriptor or memory shortage, an aborted handshake): retried.
bool IsTemporaryAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Wire format of replies.

// IMF-fixdate, "Mon, 02 Jan 2006 15:04:05 GMT", independent of the C locale.
std::string HttpDate(std::chrono::system_clock::time_point now) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  std::array<char, 40> text{};
  std::snprintf(text.data(), text.size(), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return text.data();
}

bool IsTokenChar(unsigned char c) {
  return std::isalnum(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// "content-type" → "Content-Type"; a name with characters outside the token set stays as it is.
std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  if (!std::all_of(out.begin(), out.end(), [](char c) { return IsTokenChar(c); })) return out;
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// A reply written directly to the socket when a request cannot be read; the connection then
// closes. `status` is "400 Bad Request" or that plus ": " and a detail.
std::string ErrorReply(std::string_view status, std::string_view body = {}) {
  std::string reply = "HTTP/1.1 ";
  reply += status;
  reply += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  reply += body.empty() ? status : body;
  return reply;
}

// The reply to a request that failed to read, or empty when the client just went away.
std::string ReadErrorReply(const error_code& ec) {
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
      ec == bhttp::error::short_read ||
      ec.category() != bhttp::make_error_code(bhttp::error::bad_target).category()) {
    return {};
  }
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    return ErrorReply("431 Request Header Fields Too Large");
  }
  if (ec == bhttp::error::body_limit) return ErrorReply("413 Request Entity Too Large");
  // The parser takes HTTP/1.0 and HTTP/1.1 only.
  if (ec == bhttp::error::bad_version) {
    return ErrorReply("505 HTTP Version Not Supported: unsupported protocol version");
  }
  return ErrorReply("400 Bad Request");
}

using WireRequest = bhttp::request<bhttp::string_body>;
using WireResponse = bhttp::response<bhttp::string_body>;
using RequestParser = WireRequestParser<bhttp::string_body>;

// What reading one request came to.
struct ReadOutcome {
  bool gone = false;    // the client left, the read failed or timed out: close, answering nothing
  std::string refusal;  // else an error reply to write before closing; empty for a good request
};

// A handler's answer in wire form, and whether the connection stays open after it.
struct Reply {
  WireResponse wire;
  bool keep_alive = false;
};

// Checks a request that parsed; the error reply when it is unacceptable, else empty.
std::string CheckRequest(const WireRequest& req) {
  if (req.version() >= 11) {
    const auto hosts = req.count(bhttp::field::host);
    if (hosts == 0) return ErrorReply("400 Bad Request: missing required Host header");
    if (hosts > 1) return ErrorReply("400 Bad Request: too many Host headers");
  }
  return {};
}

bool HeaderHasToken(std::string_view value, std::string_view token) {
  for (const auto& element : bhttp::token_list(value)) {
    if (beast::iequals(element, token)) return true;
  }
  return false;
}

// The wire form of a handler's reply. Handler headers go out in name order (names canonical),
// then Date (unless the handler set one), Content-Length and, where needed, Connection; framing
// headers that the handler set are replaced by the server's own.
WireResponse ToWire(Response& response, unsigned version, bool head, bool keep_alive) {
  WireResponse out;
  out.version(version);
  out.result(static_cast<unsigned>(response.status));
  const std::string_view reason = ReasonPhrase(response.status);
  out.reason(reason.empty() ? "status code " + std::to_string(response.status)
                            : std::string(reason));

  std::vector<std::pair<std::string, const std::string*>> fields;
  bool has_date = false;
  for (const auto& [name, value] : response.headers) {
    std::string canonical = CanonicalHeaderName(name);
    if (canonical == "Content-Length" || canonical == "Transfer-Encoding" ||
        canonical == "Connection") {
      continue;
    }
    has_date = has_date || canonical == "Date";
    fields.emplace_back(std::move(canonical), &value);
  }
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, value] : fields) out.insert(name, *value);
  if (!has_date) out.insert(bhttp::field::date, HttpDate(std::chrono::system_clock::now()));

  const int status = response.status;
  const bool body_allowed = status >= 200 && status != 204 && status != 304;
  if (body_allowed && !(head && response.body.empty())) out.content_length(response.body.size());
  if (body_allowed && !head) out.body() = std::move(response.body);
  out.keep_alive(keep_alive);
  return out;
}

std::string RemoteText(const tcp::socket& socket) {
  error_code ec;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return "unknown peer";
  return AddressText(remote.address(), remote.port());
}

std::string ExceptionText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Runs beside a handler and ends only when the client has gone: the socket turned readable and a
// peek finds end of stream or an error. Bytes of a pipelined next request are left in the socket
// and the watch parks until the handler finishes and cancels it.
net::awaitable<void> WatchPeer(tcp::socket& socket) {
  for (;;) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kAsTuple);
    if (ec) co_return;
    char byte = 0;
    error_code peek_ec;
    const std::size_t n = socket.receive(net::buffer(&byte, 1), tcp::socket::message_peek, peek_ec);
    if (peek_ec == net::error::would_block || peek_ec == net::error::try_again) continue;
    if (peek_ec || n == 0) co_return;
    break;
  }
  net::steady_timer park(co_await net::this_coro::executor, net::steady_timer::time_point::max());
  co_await park.async_wait(kAsTuple);
}

}  // namespace

// Shared by the HttpServer, the accept loop and every connection coroutine; the last of them to
// finish releases it.
//
// Who touches what:
// - `acceptor`: opened by Listen on the caller's thread under `mu` before Serve starts the accept
//   loop; afterwards used by the accept loop on `accept_strand`, and closed on `accept_strand`
//   under `mu` (Shutdown's post, a fatal accept error, the destructor's post).
// - `mu` guards `closing`, `listening`, `acceptor_open`, `serving`, `accept_failure` and `conns`;
//   `cv` is notified when `closing` or `accept_failure` is set, when the acceptor closes and when
//   a connection leaves `conns`.
// - Each connection runs on a strand of its own; its socket is touched only there. Shutdown closes
//   idle ones by posting to that strand, and the posted code closes the socket only if the
//   connection is still registered and idle (both checked under `mu`), so it never races the
//   coroutine that owns the socket.
struct HttpServer::State {
  State(net::io_context& io, std::string addr, std::shared_ptr<const Router> r,
        std::vector<net::io_context*> sessions, ServerLimits l)
      : limits(l),
        ioc(io),
        session_contexts(sessions.empty() ? std::vector<net::io_context*>{&io}
                                          : std::move(sessions)),
        address(std::move(addr)),
        router(r ? std::move(r) : std::make_shared<const Router>()),
        accept_strand(net::make_strand(io)),
        acceptor(accept_strand),
        accept_resume(accept_strand, net::steady_timer::time_point::max()) {}

  struct Conn {
    tcp::socket* socket;          // owned by the connection's coroutine frame
    net::any_io_executor strand;  // the connection's strand
    bool idle;                    // waiting for a request's first byte
  };

  const ServerLimits limits;
  net::io_context& ioc;
  const std::vector<net::io_context*> session_contexts;
  std::size_t next_session_context = 0;  // used by the accept loop only
  const std::string address;
  const std::shared_ptr<const Router> router;
  const net::strand<net::io_context::executor_type> accept_strand;
  tcp::acceptor acceptor;
  std::atomic<int> port{0};
  // Connections accepted and not yet closed: counted up by the accept loop, down by each
  // connection's end. `accept_resume` (accept loop only, on `accept_strand`) is the timer the
  // accept loop sleeps on while the count is at the cap; the connection that brings the count
  // below the cap cancels it through a post to `accept_strand`, so no wake-up is lost between the
  // loop's check and its wait.
  std::atomic<std::size_t> open_conns{0};
  net::steady_timer accept_resume;

  std::mutex mu;
  std::condition_variable cv;
  bool closing = false;
  bool listening = false;
  bool acceptor_open = false;  // from Listen until the acceptor is closed
  bool serving = false;
  std::optional<Error> accept_failure;
  // Set by ServeTls and OnConnection before Serve starts the accept loop; read-only afterwards.
  TlsContexts tls;
  std::function<void()> on_connection;
  std::unordered_map<std::uint64_t, Conn> conns;
  std::uint64_t next_conn_id = 1;

  bool Closing() {
    std::lock_guard lock(mu);
    return closing;
  }

  // Stops accepting and wakes idle connections so that they close; busy ones close after their
  // current reply. Caller holds `mu`.
  void BeginClose(const std::shared_ptr<State>& self) {
    if (!closing) {
      closing = true;
      net::post(accept_strand, [self] {
        std::lock_guard lock(self->mu);
        self->CloseAcceptor();
        self->accept_resume.cancel();
      });
      cv.notify_all();
    }
    for (const auto& [id, conn] : conns) {
      if (!conn.idle) continue;
      net::post(conn.strand, [self, id = id] {
        std::lock_guard lock(self->mu);
        const auto it = self->conns.find(id);
        if (it == self->conns.end() || !it->second.idle) return;
        error_code ignored;
        it->second.socket->close(ignored);
      });
    }
  }

  // Registers a new connection as idle; 0 when the server is closing.
  std::uint64_t AddConn(tcp::socket& socket) {
    std::lock_guard lock(mu);
    if (closing) return 0;
    const std::uint64_t id = next_conn_id++;
    conns.emplace(id, Conn{&socket, socket.get_executor(), true});
    return id;
  }

  void RemoveConn(std::uint64_t id) {
    std::lock_guard lock(mu);
    conns.erase(id);
    cv.notify_all();
  }

  // Moves a connection between idle and busy; false when the server is closing, in which case the
  // connection must end instead (an idle one counts as closed the moment Shutdown starts).
  bool SetIdle(std::uint64_t id, bool idle) {
    std::lock_guard lock(mu);
    if (closing) return false;
    conns.at(id).idle = idle;
    return true;
  }

  bool NoneBusy() const {
    return std::all_of(conns.begin(), conns.end(), [](const auto& c) { return c.second.idle; });
  }

  // Caller holds `mu` and runs on `accept_strand`.
  void CloseAcceptor() {
    error_code ignored;
    acceptor.close(ignored);
    acceptor_open = false;
    cv.notify_all();
  }

  void EndAccepting(Error failure) {
    std::lock_guard lock(mu);
    CloseAcceptor();
    accept_failure = std::move(failure);
    cv.notify_all();
  }

  static net::awaitable<void> AcceptLoop(std::shared_ptr<State> self);
  static net::awaitable<void> Session(std::shared_ptr<State> self, tcp::socket socket);

  // One connection's requests, a loop of read, serve and write. The steps that move bytes are
  // templates on the stream: a TLS stream over the tcp_stream can take the plain one's place, as
  // every time limit is set on the stream's lowest layer and the watch on the client looks at the
  // socket beneath it.
  template <class Stream>
  net::awaitable<bool> ServeConnection(std::uint64_t id, Stream& stream,
                                       std::chrono::steady_clock::time_point first_deadline);
  template <class Stream>
  net::awaitable<bool> AwaitRequest(Stream& stream, beast::flat_buffer& buffer,
                                    std::chrono::steady_clock::time_point first_deadline,
                                    bool first);
  net::awaitable<bool> ServeTlsConnection(std::uint64_t id, beast::tcp_stream& stream,
                                          std::chrono::steady_clock::time_point deadline);
  template <class Stream>
  net::awaitable<ReadOutcome> ReadRequest(Stream& stream, beast::flat_buffer& buffer,
                                          RequestParser& parser,
                                          std::chrono::steady_clock::time_point deadline);
  net::awaitable<std::optional<Reply>> ServeRequest(tcp::socket& socket, WireRequest& req);
  template <class Stream>
  net::awaitable<bool> WriteReply(Stream& stream, WireResponse& out);
};

net::awaitable<void> HttpServer::State::AcceptLoop(std::shared_ptr<State> self) {
  std::chrono::milliseconds delay{0};
  for (;;) {
    while (self->open_conns.load() >= self->limits.max_connections) {
      // Sleeps until a connection closes; the listen backlog holds the callers meanwhile.
      self->accept_resume.expires_at(net::steady_timer::time_point::max());
      co_await self->accept_resume.async_wait(kAsTuple);
      if (self->Closing()) co_return;
    }
    net::io_context& home = *self->session_contexts[self->next_session_context];
    self->next_session_context = (self->next_session_context + 1) % self->session_contexts.size();
    auto [ec, socket] = co_await self->acceptor.async_accept(net::make_strand(home), kAsTuple);
    if (ec) {
      if (self->Closing()) co_return;
      if (IsTemporaryAcceptError(ec)) {
        delay = delay == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1s);
        BLOG_ERROR("http: Accept error: {}; retrying in {}ms", units::ErrnoText(ec), delay.count());
        net::steady_timer pause(self->accept_strand, delay);
        co_await pause.async_wait(kAsTuple);
        continue;
      }
      error_code ignored;
      const tcp::endpoint local = self->acceptor.local_endpoint(ignored);
      self->EndAccepting(Error("accept tcp " + AddressText(local.address(), local.port()) +
                               ": accept4: " + units::ErrnoText(ec)));
      co_return;
    }
    delay = 0ms;
    self->open_conns.fetch_add(1);
    const auto strand = socket.get_executor();
    net::co_spawn(strand, Session(self, tcp::socket(std::move(socket))), net::detached);
  }
}

net::awaitable<void> HttpServer::State::Session(std::shared_ptr<State> self, tcp::socket socket) {
  struct Count {
    std::shared_ptr<State> state;
    ~Count() {
      if (state->open_conns.fetch_sub(1) == state->limits.max_connections) {
        net::post(state->accept_strand, [s = state] { s->accept_resume.cancel(); });
      }
    }
  } count{self};
  beast::tcp_stream stream(std::move(socket));
  tcp::socket& sock = stream.socket();
  error_code ignored;
  sock.non_blocking(true, ignored);  // WatchPeer peeks without blocking
  const std::uint64_t id = self->AddConn(sock);
  if (id == 0) co_return;
  struct Leave {
    State& state;
    std::uint64_t id;
    ~Leave() { state.RemoveConn(id); }
  } leave{*self, id};

  // The first request (and the TLS handshake before it) must be in within the header limit of the
  // accept.
  const auto deadline = std::chrono::steady_clock::now() + self->limits.header_timeout;
  bool linger = false;
  try {
    if (self->on_connection) self->on_connection();
    linger = self->tls ? co_await self->ServeTlsConnection(id, stream, deadline)
                       : co_await self->ServeConnection(id, stream, deadline);
  } catch (const std::exception& e) {
    BLOG_ERROR("http: connection from {} failed: {}", RemoteText(sock), e.what());
  }
  sock.shutdown(tcp::socket::shutdown_send, ignored);
  if (linger) {
    net::steady_timer pause(co_await net::this_coro::executor, kLingerAfterErrorReply);
    co_await pause.async_wait(kAsTuple);
  }
  sock.close(ignored);
}

// Serves requests on one connection until it should close; true when the last thing written was
// an error reply (the caller then lingers before closing).
template <class Stream>
net::awaitable<bool> HttpServer::State::ServeConnection(
    std::uint64_t id, Stream& stream, std::chrono::steady_clock::time_point first_deadline) {
  beast::flat_buffer buffer;
  // The first request must be in by `first_deadline`; later ones get the idle limit to begin and
  // the header limit from their first byte.
  auto request_deadline = first_deadline;
  for (bool first = true;; first = false) {
    if (!co_await AwaitRequest(stream, buffer, first_deadline, first)) co_return false;
    if (!first) request_deadline = std::chrono::steady_clock::now() + limits.header_timeout;
    if (!SetIdle(id, false)) co_return false;

    RequestParser parser;
    const ReadOutcome read = co_await ReadRequest(stream, buffer, parser, request_deadline);
    if (read.gone) co_return false;
    if (!read.refusal.empty()) {
      beast::get_lowest_layer(stream).expires_after(limits.write_timeout);
      co_await net::async_write(stream, net::buffer(read.refusal), kAsTuple);
      co_return true;
    }
    // The handler's own deadline bounds it; the stream's timer would close the socket under it.
    beast::get_lowest_layer(stream).expires_never();
    std::optional<Reply> reply =
        co_await ServeRequest(beast::get_lowest_layer(stream).socket(), parser.get());
    if (!reply) co_return false;
    const bool written = co_await WriteReply(stream, reply->wire);
    if (!written || !reply->keep_alive || !SetIdle(id, true)) co_return false;
  }
}

// Waits, idle, until the first byte of a request is buffered (at once for a pipelined one already
// there), by `first_deadline` for a connection's first request and within the idle limit after.
// False when the connection closed or the limit passed.
template <class Stream>
net::awaitable<bool> HttpServer::State::AwaitRequest(
    Stream& stream, beast::flat_buffer& buffer,
    std::chrono::steady_clock::time_point first_deadline, bool first) {
  if (buffer.size() > 0) co_return true;
  if (first) {
    beast::get_lowest_layer(stream).expires_at(first_deadline);
  } else {
    beast::get_lowest_layer(stream).expires_after(limits.idle_timeout);
  }
  auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kFirstRead), kAsTuple);
  if (ec) co_return false;
  buffer.commit(n);
  co_return true;
}

// Reads one request's head and body into `parser` by `deadline`, answering "Expect:
// 100-continue" on the way, and checks it.
template <class Stream>
net::awaitable<ReadOutcome> HttpServer::State::ReadRequest(
    Stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
    std::chrono::steady_clock::time_point deadline) {
  parser.header_limit(kMaxHeaderBytes);
  parser.body_limit(kMaxBodyBytes);
  beast::get_lowest_layer(stream).expires_at(deadline);
  auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kAsTuple);
  // A body whose framing is a coding other than chunked has no knowable end: refused before
  // any of it is read (the value is not echoed back).
  if (!ec && parser.get().count(bhttp::field::transfer_encoding) > 0 && !parser.chunked()) {
    co_return ReadOutcome{.refusal =
                              ErrorReply("501 Not Implemented", "Unsupported transfer encoding")};
  }
  if (!ec && !parser.is_done()) {
    const auto& head = parser.get();
    if (head.version() >= 11 && beast::iequals(head[bhttp::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      std::tie(ec, std::ignore) =
          co_await net::async_write(stream, net::buffer(kContinue), kAsTuple);
      if (ec) co_return ReadOutcome{.gone = true, .refusal = {}};
    }
    std::tie(ec, std::ignore) = co_await bhttp::async_read(stream, buffer, parser, kAsTuple);
  }
  std::string refusal = ec ? ReadErrorReply(ec) : CheckRequest(parser.get());
  co_return ReadOutcome{.gone = ec && refusal.empty(), .refusal = std::move(refusal)};
}

// Runs the router's handler for `req` beside WatchPeer on `socket`; whichever ends first cancels
// the other (terminal cancellation), so a handler still waiting when the client hangs up abandons
// its work. The reply in wire form, or nullopt when the connection must close without one: the
// client is gone, the handler threw, or it set an impossible status.
net::awaitable<std::optional<Reply>> HttpServer::State::ServeRequest(tcp::socket& socket,
                                                                     WireRequest& req) {
  const auto executor = co_await net::this_coro::executor;
  const bool head = req.method() == bhttp::verb::head;
  const unsigned version = req.version();
  const bool client_keep_alive = req.keep_alive();
  const Request request = ToRequest(req);
  Response response;
  auto [order, handler_error, watch_error] =
      co_await net::experimental::make_parallel_group(
          net::co_spawn(executor, router->Serve(request, response), net::deferred),
          net::co_spawn(executor, WatchPeer(socket), net::deferred))
          .async_wait(net::experimental::wait_for_one(), net::use_awaitable);
  if (order[0] != 0) co_return std::nullopt;  // the client is gone; nobody reads a reply
  if (handler_error) {
    BLOG_ERROR("http: panic serving {}: {}", RemoteText(socket), ExceptionText(handler_error));
    co_return std::nullopt;
  }
  if (response.status < 100 || response.status > 999) {
    BLOG_ERROR("http: invalid status code {} for {}", response.status, request.target);
    co_return std::nullopt;
  }
  const bool keep_alive =
      client_keep_alive && !Closing() && !HeaderHasToken(response.Header("Connection"), "close");
  co_return Reply{ToWire(response, version, head, keep_alive), keep_alive};
}

// Writes `out` a piece at a time, so that the write limit counts from the last progress; false
// when the connection failed or the limit passed.
template <class Stream>
net::awaitable<bool> HttpServer::State::WriteReply(Stream& stream, WireResponse& out) {
  bhttp::response_serializer<bhttp::string_body> serializer(out);
  error_code ec;
  while (!ec && !serializer.is_done()) {
    beast::get_lowest_layer(stream).expires_after(limits.write_timeout);
    std::tie(ec, std::ignore) = co_await bhttp::async_write_some(stream, serializer, kAsTuple);
  }
  if (out.body().size() >= kReleaseAfterReplyBytes) {
    // Replies this large are rare (a swarm of about 50,000 services) and the allocator would
    // keep their memory for good, several times over when many were dropped unread at once.
    std::string().swap(out.body());
    utils::ReleaseFreeMemory();
  }
  co_return !ec;
}

namespace {

// What a client that speaks plain HTTP to the TLS port gets, as Go's TLS server answers it.
constexpr std::string_view kHttpToHttps =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
// A TLS record's header: enough to tell it from the start of an HTTP request.
constexpr std::size_t kRecordHeader = 5;

// "certificate verify failed (SSL routines): certificate has expired"
std::string HandshakeErrorText(const error_code& ec, SSL* ssl) {
  std::string text = units::ErrnoText(ec);
  if (ec.category() != net::error::get_ssl_category() ||
      ERR_GET_REASON(static_cast<unsigned long>(ec.value())) != SSL_R_CERTIFICATE_VERIFY_FAILED) {
    return text;
  }
  const long result = SSL_get_verify_result(ssl);
  // The verification callback's own refusal: the certificate is valid, the policy refuses it.
  text += ": ";
  text += result == X509_V_ERR_APPLICATION_VERIFICATION
              ? "refused by the server's certificate policy"
              : X509_verify_cert_error_string(result);
  return text;
}

bool LooksLikeHttp(std::string_view head) {
  for (std::string_view start : {"GET /", "HEAD ", "POST ", "PUT /", "OPTIO"}) {
    if (head.starts_with(start)) return true;
  }
  return false;
}

}  // namespace

// Reads a TLS connection's first bytes, answers a plain HTTP client, and otherwise runs the
// handshake (with those bytes) and then the connection's requests over TLS, all by `deadline`
// for the handshake and the first request. True when the last thing written was an error reply.
net::awaitable<bool> HttpServer::State::ServeTlsConnection(
    std::uint64_t id, beast::tcp_stream& stream, std::chrono::steady_clock::time_point deadline) {
  beast::flat_buffer head;
  stream.expires_at(deadline);
  while (head.size() < kRecordHeader) {
    auto [ec, n] =
        co_await stream.async_read_some(head.prepare(kRecordHeader - head.size()), kAsTuple);
    if (ec) co_return false;
    head.commit(n);
  }
  const std::string_view first(static_cast<const char*>(head.data().data()), head.size());
  if (LooksLikeHttp(first)) {
    co_await net::async_write(stream, net::buffer(kHttpToHttps), kAsTuple);
    co_return true;
  }
  const std::shared_ptr<net::ssl::context> context = tls();
  if (!context) co_return false;
  beast::ssl_stream<beast::tcp_stream&> secure(stream, *context);
  auto [ec, used] =
      co_await secure.async_handshake(net::ssl::stream_base::server, head.data(), kAsTuple);
  if (ec) {
    BLOG_INFO("http: TLS handshake error from {}: {}", RemoteText(stream.socket()),
              HandshakeErrorText(ec, secure.native_handle()));
    co_return false;
  }
  co_return co_await ServeConnection(id, secure, deadline);
}

HttpServer::HttpServer(boost::asio::io_context& ioc, std::string address,
                       std::shared_ptr<const Router> router,
                       std::vector<boost::asio::io_context*> session_contexts, ServerLimits limits)
    : state_(std::make_shared<State>(ioc, std::move(address), std::move(router),
                                     std::move(session_contexts), limits)) {}

// Stops accepting and closes idle connections without waiting; busy connections finish on the
// io_context's threads, which keep the state alive.
HttpServer::~HttpServer() {
  std::lock_guard lock(state_->mu);
  state_->BeginClose(state_);
}

void HttpServer::ServeTls(TlsContexts contexts) {
  std::lock_guard lock(state_->mu);
  state_->tls = std::move(contexts);
}

void HttpServer::OnConnection(std::function<void()> hook) {
  std::lock_guard lock(state_->mu);
  state_->on_connection = std::move(hook);
}

int HttpServer::port() const { return state_->port.load(); }

Result<void> HttpServer::ListenAndServe() {
  if (auto listening = Listen(); !listening) return listening;
  return Serve();
}

Result<void> HttpServer::Listen() {
  State& state = *state_;
  const auto split = SplitHostPort(state.address);
  if (!split) return Fail("listen tcp: " + split.error().message());
  const auto port = LookupPort(split->port);
  if (!port) return Fail("listen tcp: " + port.error().message());
  const auto ip = LookupHost(split->host);
  if (!ip) return Fail("listen tcp: " + ip.error().message());

  std::lock_guard lock(state.mu);
  if (state.closing) return Fail(std::string(kServerClosed));
  if (state.listening) return Fail("http: already listening on " + state.address);
  if (auto opened = OpenAcceptor(state.acceptor, *ip, *port); !opened) return opened;
  error_code ec;
  state.port = state.acceptor.local_endpoint(ec).port();
  state.listening = true;
  state.acceptor_open = true;
  return {};
}

Result<void> HttpServer::Serve() {
  const std::shared_ptr<State> self = state_;
  {
    std::lock_guard lock(self->mu);
    if (self->closing) return Fail(std::string(kServerClosed));
    if (!self->listening || self->serving) return Fail("http: Serve needs one successful Listen");
    self->serving = true;
  }
  net::co_spawn(self->accept_strand, State::AcceptLoop(self), net::detached);
  std::unique_lock lock(self->mu);
  self->cv.wait(lock, [&] { return self->closing || self->accept_failure.has_value(); });
  if (self->closing) return Fail(std::string(kServerClosed));
  return std::unexpected(*self->accept_failure);
}

Result<void> HttpServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  const std::shared_ptr<State> self = state_;
  std::unique_lock lock(self->mu);
  self->BeginClose(self);
  // Like the idle connections, the listener is closed on an io thread; waiting for it means no
  // new connection is accepted once Shutdown has returned.
  if (!self->cv.wait_until(lock, deadline,
                           [&] { return !self->acceptor_open && self->NoneBusy(); })) {
    return Fail("context deadline exceeded");
  }
  return {};
}

}  // namespace brannock::http
