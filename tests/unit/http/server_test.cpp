/*
 * Runs a real HttpServer on loopback and checks it from outside, through raw client sockets: wire
 * format, keep-alive, refusals, threading, cancellation, shutdown, time limits and the connection
 * cap. The fixture listens first, then starts one thread per io_context and one for Serve(), so a
 * test can connect as soon as SetUp returns. Handlers signal their progress to the test thread
 * through Event objects, which lets a test act while a request is known to be in progress. The
 * derived fixtures change the limits alone and inherit the routes. Teardown has a fixed order:
 * shut down, join the serving thread, stop and join the io threads, then drop what is still
 * pending.
 */
#include "pkg/http/server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/http/router.h"

namespace brannock::http {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A one-shot flag that one thread raises and another waits for.
class Event {
 public:
  void Raise() {
    std::lock_guard lock(mu_);
    // Set under the mutex, so the change cannot fall between a waiter's check of the flag and its
    // going to sleep, where the notification would be lost.
    raised_ = true;
    cv_.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // The predicate makes an earlier Raise() count and ignores spurious wake-ups. The result is
    // the flag's state at the end, so a timeout of 0 ms is a plain poll.
    return cv_.wait_for(lock, timeout, [&] { return raised_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

struct Reply {
  std::string head;  // status line and header lines, without the blank line
  std::string body;

  // With no header lines, as in "HTTP/1.1 100 Continue", find gives npos and the whole head is
  // returned.
  std::string StatusLine() const { return head.substr(0, head.find("\r\n")); }
  // Value of the header `name` as sent (exact case), empty when absent.
  std::string Header(const std::string& name) const {
    // The leading line break ties the name to the start of a line, so "Length" does not match
    // inside "Content-Length". The first header line qualifies too, because the status line
    // precedes it. Of repeated headers the first one wins.
    const std::string key = "\r\n" + name + ": ";
    const auto at = head.find(key);
    if (at == std::string::npos) return "";
    const auto from = at + key.size();
    // The last header has no line break after it in `head`. find then gives npos, the count
    // becomes huge, and substr cuts it to the end of the string.
    return head.substr(from, head.find("\r\n", from) - from);
  }
};

// A blocking loopback client that sees the bytes exactly as the server wrote them.
class Client {
 public:
  explicit Client(int port, const char* ip = "127.0.0.1") {
    const bool v6 = std::string_view(ip).find(':') != std::string_view::npos;
    fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    // Five seconds without data end a read, so a server that fails to answer gives a failed check
    // and not a test that hangs.
    timeval timeout{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET6, ip, &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, ip, &a->sin_addr);
      len = sizeof *a;
    }
    // A failed connect is recorded, not thrown, because some tests expect the refusal and ask
    // connected().
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  }
  ~Client() { Close(); }
  // The descriptor has one owner; a copy would close the same number a second time, perhaps after
  // it was reused.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }

  void SetReceiveTimeout(std::chrono::milliseconds timeout) {
    // Split into whole seconds and microseconds: 500 ms becomes {0, 500000}. A zero timeval would
    // switch the timeout off, so 0 ms does not mean "do not wait".
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  // Reads and drops up to `bytes` bytes; the count read, 0 at the end or on a stall.
  std::size_t Drain(std::size_t bytes) {
    // Counts raw bytes, the reply's head included, and empties the buffer after each chunk so that
    // a reply of 32 MiB does not pile up in memory.
    std::size_t got = 0;
    while (got < bytes && Fill()) {
      got += pending_.size();
      pending_.clear();
    }
    return got;
  }

  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL matters because the
      // server may close in the middle of a request; without it SIGPIPE would end the whole test
      // process. An error just stops the sending, and the test sees the outcome in its next read.
      const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads one reply: the head, then as many body bytes as Content-Length says (none for a reply to
  // HEAD). nullopt when the connection ends or stalls first.
  std::optional<Reply> Read(bool head_request = false) {
    size_t end;
    // The buffer is searched before the socket is read, because one recv can bring the end of one
    // reply and the start of the next. What this call does not use stays in pending_ for the next
    // one.
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    Reply reply{pending_.substr(0, end), ""};
    pending_.erase(0, end + 4);
    const std::string length = reply.Header("Content-Length");
    // For a HEAD reply the length describes a body that is not sent, so waiting for it would run
    // into the timeout. A reply without a length, such as the interim 100, counts as having no
    // body.
    const size_t size = head_request || length.empty() ? 0 : std::stoul(length);
    while (pending_.size() < size) {
      if (!Fill()) return std::nullopt;
    }
    reply.body = pending_.substr(0, size);
    pending_.erase(0, size);
    return reply;
  }

  // Everything until the server closes the connection; nullopt when it stays open.
  std::optional<std::string> ReadToEnd() {
    // Fill() returns false both at the end of the connection and on a timeout; closed_ tells the
    // two apart. Bytes left over from an earlier Read() are part of the result, so an empty string
    // proves that the server sent nothing extra before closing.
    while (Fill()) {
    }
    if (!closed_) return std::nullopt;
    return std::exchange(pending_, "");
  }

  void Close() {
    if (fd_ >= 0) close(fd_);
    // Lets a test hang up early and the destructor call Close() again without closing a descriptor
    // twice.
    fd_ = -1;
  }

 private:
  bool Fill() {
    char chunk[65536];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      pending_.append(chunk, static_cast<size_t>(n));
      return true;
    }
    // 0: orderly close; ECONNRESET also ends the connection; EAGAIN is the receive timeout.
    closed_ = n == 0 || errno == ECONNRESET;
    return false;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string pending_;
};

// `extra` holds complete header lines, each with its own line break, as in "Connection:
// close\r\n"; the final "\r\n" then forms the blank line that ends the head.
std::string Get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: test\r\n" + extra + "\r\n";
}

net::awaitable<bool> Sleep(Clock::duration duration) {
  net::steady_timer timer(co_await net::this_coro::executor, duration);
  // as_tuple delivers a cancelled wait as an error code instead of an exception, so the caller
  // goes on running and learns from `false` that the time was cut short.
  auto [ec] = co_await timer.async_wait(net::as_tuple(net::use_awaitable));
  co_return !ec;
}

// A running server on 127.0.0.1 with an ephemeral port, shaped as the service runs it: the
// listener on the first of two io_contexts, connections dealt to both in turn, one thread each.
// Routes:
//   /echo      "<method> <target> <path> <body>"
//   /thread    the id of the io thread that runs the handler
//   /slow      raises slow_started_, answers "slow done" 300 ms later
//   /hang      raises hang_started_, waits 30 s; raises hang_cancelled_ when abandoned
//   /together  answers "together" once kTogether requests are inside it at the same time
//   /headers   sets headers in a scrambled order, lower-case names and a wrong Content-Length
//   /big       kBigBody bytes of 'b'
// Limits() gives the server's limits (the defaults here; shorter in the fixtures below).
class HttpServerTest : public ::testing::Test {
 protected:
  // More than the two io threads, so at least two of the requests must overlap on one thread. A
  // server that ran a handler to its end before starting the next on that thread would fail.
  static constexpr int kTogether = 4;

  void SetUp() override {
    auto router = std::make_shared<Router>();
    ASSERT_TRUE(router->Handle(
        "/echo", [](const Request& request, Response& response) -> net::awaitable<void> {
          response.SetHeader("Content-Type", "text/plain");
          response.body =
              request.method + " " + request.target + " " + request.path + " " + request.body;
          co_return;
        }));
    ASSERT_TRUE(
        router->Handle("/thread", [](const Request&, Response& response) -> net::awaitable<void> {
          std::ostringstream id;
          id << std::this_thread::get_id();
          response.body = id.str();
          co_return;
        }));
    ASSERT_TRUE(router->Handle(
        "/slow", [this](const Request&, Response& response) { return SlowHandler(response); }));
    ASSERT_TRUE(router->Handle(
        "/hang", [this](const Request&, Response& response) { return HangHandler(response); }));
    ASSERT_TRUE(router->Handle("/together", [this](const Request&, Response& response) {
      return TogetherHandler(response);
    }));
    ASSERT_TRUE(
        router->Handle("/headers", [](const Request&, Response& response) -> net::awaitable<void> {
          response.headers = {{"x-b", "2"},
                              {"Content-Length", "999"},
                              {"Content-Type", "text/plain"},
                              {"X-A", "1"},
                              {"x-b", "3"}};
          response.body = "hi";
          co_return;
        }));
    ASSERT_TRUE(
        router->Handle("/big", [](const Request&, Response& response) -> net::awaitable<void> {
          response.body.assign(kBigBody, 'b');
          co_return;
        }));
    // Port 0 lets the kernel pick a free port, so parallel test runs do not collide. The first
    // argument is the context of the listener, the list holds those that carry connections.
    server_ = std::make_unique<HttpServer>(ioc_, "127.0.0.1:0", router,
                                           std::vector<net::io_context*>{&ioc_, &second_ioc_},
                                           Limits());
    // Listening here, before the serving thread exists, makes port() valid for the test body. A
    // client that connects before Serve() runs waits in the kernel's queue.
    const auto listening = server_->Listen();
    ASSERT_TRUE(listening) << listening.error().message();
    for (net::io_context* ioc : {&ioc_, &second_ioc_}) {
      io_threads_.emplace_back([ioc] { ioc->run(); });
    }
    // Serve() blocks until the server is shut down, so it needs a thread of its own. That thread
    // writes served_, which may be read only after the join.
    serve_thread_ = std::thread([this] { served_ = server_->Serve(); });
  }

  void TearDown() override {
    (void)server_->Shutdown(Clock::now() + 2s);
    // A test that checks served_ has already joined this thread, and joining twice would throw.
    if (serve_thread_.joinable()) serve_thread_.join();
    ioc_.stop();  // a handler may still run after a shutdown that timed out
    second_ioc_.stop();
    // The io threads must be gone before the contexts are shut down below, since that destroys
    // pending handlers which a running thread could still be using.
    for (auto& thread : io_threads_) thread.join();
    // What is left pending holds objects of both contexts (an accept holds a socket of the
    // next session context, a session holds the server's state and its strand on the listener's
    // context): drop all of it while both contexts still exist.
    ioc_.shutdown();
    second_ioc_.shutdown();
  }

  int port() const { return server_->port(); }

  // Called from SetUp and not from a constructor, so the override of the derived fixture takes
  // effect.
  virtual ServerLimits Limits() const { return {}; }
  // 33554432 bytes, meant to be more than the socket buffers on both sides take in, so that a
  // client that does not read brings the server's write to a halt.
  static constexpr std::size_t kBigBody = 32 << 20;

  net::awaitable<void> SlowHandler(Response& response) {
    // Raised before the wait, which gives the test about 300 ms to act while the request is being
    // handled.
    slow_started_.Raise();
    co_await Sleep(300ms);
    response.body = "slow done";
  }

  net::awaitable<void> HangHandler(Response& response) {
    hang_started_.Raise();
    // 30 s is longer than the tests wait for anything, so hang_cancelled_ going up within their
    // limits means that the wait was cancelled and did not run out.
    const bool slept = co_await Sleep(30s);
    if (!slept) hang_cancelled_.Raise();
    response.body = "hang done";
  }

  net::awaitable<void> TogetherHandler(Response& response) {
    // The count is not lowered again, so once the fourth request has entered, those still asleep
    // also find the condition met when they wake.
    ++inside_;
    // Shorter than the client's receive timeout of 5 s: a server that handles requests one by one
    // shows up as the reply "alone" and not as a missing reply.
    const auto give_up = Clock::now() + 3s;
    while (inside_ < kTogether && Clock::now() < give_up) co_await Sleep(5ms);
    response.body = inside_ >= kTogether ? "together" : "alone";
  }

  // An io_context whose pending work can be dropped before it is destroyed.
  struct IoContext : net::io_context {
    using net::io_context::shutdown;
  };
  // Members are destroyed in reverse order, so both contexts, declared first, outlive the guards
  // and the server that refer to them.
  IoContext ioc_;
  // Without a guard run() would return as soon as its context had nothing to do, and the io thread
  // would end before a connection reached it.
  net::executor_work_guard<net::io_context::executor_type> work_ = net::make_work_guard(ioc_);
  IoContext second_ioc_;
  net::executor_work_guard<net::io_context::executor_type> second_work_ =
      net::make_work_guard(second_ioc_);
  std::unique_ptr<HttpServer> server_;
  std::vector<std::thread> io_threads_;
  std::thread serve_thread_;
  Result<void> served_;
  Event slow_started_;
  Event hang_started_;
  Event hang_cancelled_;
  // Atomic because the handlers that count themselves in run on both io threads.
  std::atomic<int> inside_{0};
};

TEST_F(HttpServerTest, RoutesOnThePathWhateverTheMethodAndQuery) {
  struct Case {
    std::string request;
    std::string status_line;
    std::string body;
  };
  const std::vector<Case> cases = {
      {Get("/echo"), "HTTP/1.1 200 OK", "GET /echo /echo "},
      {Get("/echo?name=a&x=%2F"), "HTTP/1.1 200 OK", "GET /echo?name=a&x=%2F /echo "},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nbody", "HTTP/1.1 200 OK",
       "POST /echo /echo body"},
      {"DELETE /echo HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 200 OK", "DELETE /echo /echo "},
      {Get("/echo/"), "HTTP/1.1 404 Not Found", "404 page not found\n"},
      {Get("/"), "HTTP/1.1 404 Not Found", "404 page not found\n"},
  };
  // One connection carries all cases, so this also shows that a 404 does not end it and that each
  // body is read in full before the next request is parsed.
  Client client(port());
  for (const Case& c : cases) {
    client.Send(c.request);
    const auto reply = client.Read();
    ASSERT_TRUE(reply) << c.request;
    EXPECT_EQ(reply->StatusLine(), c.status_line) << c.request;
    EXPECT_EQ(reply->body, c.body) << c.request;
  }
}

TEST_F(HttpServerTest, WritesRepliesInTheUsualWireForm) {
  // Only the shape of the date is fixed, since its value changes from run to run.
  const std::string date =
      R"(Date: [A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)";
  struct Case {
    std::string target;
    std::string pattern;
  };
  const std::vector<Case> cases = {
      {"/nowhere",
       "HTTP/1.1 404 Not Found\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\n" +
           date +
           "\r\n"
           "Content-Length: 19\r\n"
           "Connection: close\r\n"
           "\r\n"
           "404 page not found\n"},
      // Names canonical and sorted, values of one name in order, the server's own framing.
      {"/headers",
       "HTTP/1.1 200 OK\r\n"
       "Content-Type: text/plain\r\n"
       "X-A: 1\r\n"
       "X-B: 2\r\n"
       "X-B: 3\r\n" +
           date +
           "\r\n"
           "Content-Length: 2\r\n"
           "Connection: close\r\n"
           "\r\n"
           "hi"},
  };
  for (const Case& c : cases) {
    Client client(port());
    // Asking for a close lets ReadToEnd() collect the complete reply, and regex_match must cover
    // all of it: an additional header or a stray byte after the body fails the case.
    client.Send("GET " + c.target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    const auto bytes = client.ReadToEnd();
    ASSERT_TRUE(bytes) << c.target;
    EXPECT_TRUE(std::regex_match(*bytes, std::regex(c.pattern))) << *bytes;
  }
}

TEST_F(HttpServerTest, KeepsConnectionsOpenAsTheClientAsks) {
  struct Case {
    std::string request;
    std::string status_line;
    std::string connection;  // the reply's Connection header
    bool stays_open;
  };
  const std::vector<Case> cases = {
      {Get("/echo"), "HTTP/1.1 200 OK", "", true},
      {Get("/echo", "Connection: close\r\n"), "HTTP/1.1 200 OK", "close", false},
      {"GET /echo HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "", false},
      {"GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0 200 OK", "keep-alive",
       true},
  };
  for (const Case& c : cases) {
    Client client(port());
    client.Send(c.request);
    const auto first = client.Read();
    ASSERT_TRUE(first) << c.request;
    EXPECT_EQ(first->StatusLine(), c.status_line) << c.request;
    EXPECT_EQ(first->Header("Connection"), c.connection) << c.request;
    if (c.stays_open) {
      // Sending on the same connection proves that it is open; the absence of a close header alone
      // would not.
      client.Send(c.request);
      const auto second = client.Read();
      ASSERT_TRUE(second) << c.request;
      EXPECT_EQ(second->body, first->body);
    } else {
      // Compared as an optional: a connection still open gives nullopt, which differs from "", so
      // this demands both the close and no further bytes.
      EXPECT_EQ(client.ReadToEnd(), "") << c.request;
    }
  }
}

TEST_F(HttpServerTest, HeadGetsTheLengthOfTheBodyButNoBody) {
  Client client(port());
  client.Send("HEAD /echo HTTP/1.1\r\nHost: t\r\n\r\n");
  const auto head = client.Read(/*head_request=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->StatusLine(), "HTTP/1.1 200 OK");
  // 17 bytes, the body that the handler produced and the server held back.
  EXPECT_EQ(head->Header("Content-Length"),
            std::to_string(std::string("HEAD /echo /echo ").size()));
  // A body byte sent after the head would show up in front of the next reply.
  client.Send(Get("/echo"));
  const auto next = client.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->StatusLine(), "HTTP/1.1 200 OK");
  EXPECT_EQ(next->body, "GET /echo /echo ");
}

TEST_F(HttpServerTest, AnswersContinueBeforeReadingAnAnnouncedBody) {
  Client client(port());
  client.Send(
      "POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  // The body has not been sent yet. A server that waited for it before answering would leave this
  // read to time out. The interim reply has no headers, so Read() returns it by itself and the
  // final reply comes with the next call.
  const auto interim = client.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->head, "HTTP/1.1 100 Continue");
  client.Send("hello");
  const auto reply = client.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "POST /echo /echo hello");
}

TEST_F(HttpServerTest, RefusesUnreadableRequestsAndCloses) {
  struct Case {
    std::string name;
    std::string request;
    std::string reply;
  };
  // The status text serves as the body too, and there is no Content-Length: the end of the body is
  // the end of the connection. That is why the cases read to the end instead of using Read().
  const auto refusal = [](const std::string& status) {
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + status;
  };
  // The huge body is merely announced, not sent, so the refusal has to rest on the declared length
  // of 2000000.
  const std::vector<Case> cases = {
      {"garbage", "GARBAGE\r\n\r\n", refusal("400 Bad Request")},
      {"no host", "GET /echo HTTP/1.1\r\n\r\n",
       refusal("400 Bad Request: missing required Host header")},
      {"two hosts", "GET /echo HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       refusal("400 Bad Request: too many Host headers")},
      {"version", "GET /echo HTTP/2.0\r\nHost: t\r\n\r\n",
       refusal("505 HTTP Version Not Supported: unsupported protocol version")},
      {"huge header", Get("/echo", "X-Big: " + std::string((1 << 20) + 8192, 'a') + "\r\n"),
       refusal("431 Request Header Fields Too Large")},
      {"huge body", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 2000000\r\n\r\n",
       refusal("413 Request Entity Too Large")},
      {"unknown transfer coding",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: zip\r\n\r\nab",
       "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\nUnsupported transfer encoding"},
      // Fields past what a header container holds fail the parse like an over-long head.
      {"long field value", Get("/echo", "X-A: " + std::string(65534, 'a') + "\r\n"),
       refusal("431 Request Header Fields Too Large")},
      {"long field name", Get("/echo", std::string(65534, 'n') + ": v\r\n"),
       refusal("431 Request Header Fields Too Large")},
      {"long accept", Get("/echo", "Accept: " + std::string(100000, 'a') + "\r\n"),
       refusal("431 Request Header Fields Too Large")},
  };
  for (const Case& c : cases) {
    // Each refusal ends its connection, so each case needs a new one.
    Client client(port());
    client.Send(c.request);
    EXPECT_EQ(client.ReadToEnd(), c.reply) << c.name;
  }
}

TEST_F(HttpServerTest, TakesTheLongestFieldsAHeaderHolds) {
  Client client(port());
  // One byte less than the name and the value refused in the test above, which pins the boundary
  // from both sides. Together the two fields exceed 128 KiB with the rest of the head, so the
  // bound applies to each field and not to their sum.
  client.Send(Get("/echo", "X-A: " + std::string(65533, 'a') + "\r\n" + std::string(65533, 'n') +
                               ": v\r\n"));
  const auto reply = client.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->StatusLine(), "HTTP/1.1 200 OK");
}

TEST_F(HttpServerTest, AnswersConnectionsConcurrently) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kTogether; ++i) {
    clients.push_back(std::make_unique<Client>(port()));
    // All requests go out before the first reply is read. Reading inside this loop would leave the
    // first handler waiting alone until it gave up.
    clients.back()->Send(Get("/together"));
  }
  for (auto& client : clients) {
    const auto reply = client->Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "together");
  }
}

TEST_F(HttpServerTest, DealsConnectionsToTheIoContextsInTurnAndKeepsEachOnItsThread) {
  // Two connections in a row land on different io threads; every request of a connection is
  // answered on that connection's thread.
  Client first(port()), second(port());
  std::vector<std::string> first_ids, second_ids;
  for (int i = 0; i < 3; ++i) {
    // The requests alternate between the connections, so a server that dealt out requests instead
    // of connections could not keep the ids of each one constant.
    for (auto [client, ids] : {std::pair{&first, &first_ids}, std::pair{&second, &second_ids}}) {
      client->Send(Get("/thread"));
      const auto reply = client->Read();
      ASSERT_TRUE(reply);
      ids->push_back(reply->body);
    }
  }
  EXPECT_THAT(first_ids, ::testing::Each(first_ids.front()));
  EXPECT_THAT(second_ids, ::testing::Each(second_ids.front()));
  // Relies on the two connections being accepted one right after the other; a third between them
  // would put both on the same context.
  EXPECT_NE(first_ids.front(), second_ids.front());
}

TEST_F(HttpServerTest, ClientHangingUpCancelsItsHandler) {
  Client client(port());
  client.Send(Get("/hang"));
  // Hanging up earlier could end the connection before the handler runs, and there would be
  // nothing to cancel.
  ASSERT_TRUE(hang_started_.WaitFor(5s));
  client.Close();
  EXPECT_TRUE(hang_cancelled_.WaitFor(5s));
}

TEST_F(HttpServerTest, PipelinedRequestDoesNotCancelTheCurrentOne) {
  Client client(port());
  client.Send(Get("/slow"));
  ASSERT_TRUE(slow_started_.WaitFor(5s));
  // To notice a hang-up the server has to watch the socket while the handler runs, and these bytes
  // wake that same watch. They must be kept as the next request, not taken for the end of the
  // connection.
  client.Send(Get("/echo"));  // arrives while /slow is still being handled
  const auto first = client.Read();
  const auto second = client.Read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "slow done");
  EXPECT_EQ(second->body, "GET /echo /echo ");
}

TEST_F(HttpServerTest, ShutdownClosesIdleConnectionsAndStopsListening) {
  Client silent(port());  // never sends a request
  Client done(port());
  done.Send(Get("/echo"));
  ASSERT_TRUE(done.Read());

  const auto start = Clock::now();
  const auto result = server_->Shutdown(start + 2s);
  EXPECT_TRUE(result) << result.error().message();
  // The deadline is 2 s away, so finishing within 500 ms shows that idle connections are closed at
  // once and not waited for.
  EXPECT_LT(Clock::now() - start, 500ms);
  // The join makes served_ readable here, and TearDown then finds nothing left to join.
  serve_thread_.join();
  // Serve() reports an orderly shutdown as an error too; the message tells it from a real failure.
  ASSERT_FALSE(served_);
  EXPECT_EQ(served_.error().message(), kServerClosed);

  EXPECT_EQ(silent.ReadToEnd(), "");
  EXPECT_EQ(done.ReadToEnd(), "");
  EXPECT_FALSE(Client(port()).connected());
}

TEST_F(HttpServerTest, ShutdownLetsABusyRequestFinish) {
  Client client(port());
  client.Send(Get("/slow"));
  ASSERT_TRUE(slow_started_.WaitFor(5s));

  // Returns after the handler has finished, well inside the 2 s, and the reply is read only
  // afterwards: the server must have written it out before closing.
  const auto result = server_->Shutdown(Clock::now() + 2s);
  EXPECT_TRUE(result) << result.error().message();
  const auto reply = client.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "slow done");
  // The client did not ask for a close; the server announces it because it is shutting down.
  EXPECT_EQ(reply->Header("Connection"), "close");
  EXPECT_EQ(client.ReadToEnd(), "");
}

TEST_F(HttpServerTest, ShutdownGivesUpAtTheDeadline) {
  Client client(port());
  client.Send(Get("/hang"));
  ASSERT_TRUE(hang_started_.WaitFor(5s));

  const auto start = Clock::now();
  const auto result = server_->Shutdown(start + 200ms);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "context deadline exceeded");
  // The lower bound shows that the running request was given the full time, the upper one that
  // Shutdown() did not wait for the handler's 30 s.
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 700ms);
  EXPECT_FALSE(hang_cancelled_.WaitFor(0ms));  // left running, not cut
}

TEST_F(HttpServerTest, ListenerCanReopenThePortItJustClosed) {
  // The server closes first here, leaving its side of the connection in TIME_WAIT.
  Client client(port());
  // An HTTP/1.0 request without keep-alive makes the server close as soon as it has replied.
  client.Send("GET /echo HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(client.ReadToEnd());
  client.Close();
  ASSERT_TRUE(server_->Shutdown(Clock::now() + 2s));

  // A connection in TIME_WAIT still occupies the port, and a plain bind would fail with "address
  // already in use". A restarted service needs this to succeed. Only Listen() is under test, so
  // the router stays empty.
  HttpServer again(ioc_, "127.0.0.1:" + std::to_string(port()), std::make_shared<Router>());
  const auto listening = again.Listen();
  EXPECT_TRUE(listening) << listening.error().message();
}

class HttpServerTimeLimitsTest : public HttpServerTest {
 protected:
  ServerLimits Limits() const override {
    // The idle limit is far above the other two, so a test can tell from the elapsed time which
    // limit closed a connection. Limits not named keep their defaults.
    return {.header_timeout = 300ms, .idle_timeout = 2s, .write_timeout = 300ms};
  }
};

TEST_F(HttpServerTimeLimitsTest, ClosesConnectionsWhoseRequestDoesNotArriveInTime) {
  struct Case {
    std::string name;
    std::string sent;  // and then nothing more
  };
  const std::vector<Case> cases = {
      {"nothing at all", ""},
      {"a head begun", "GET /echo HTTP/1.1\r\nHost: t\r\n"},
      {"a body short", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"},
  };
  for (const Case& c : cases) {
    Client client(port());
    const auto start = Clock::now();
    client.Send(c.sent);
    // Closed without a reply. The client itself would wait 5 s and then return nullopt, so the
    // empty string can only come from the server's close.
    EXPECT_EQ(client.ReadToEnd(), "") << c.name;
    EXPECT_LT(Clock::now() - start, 3s) << c.name;
  }
  // One byte at a time keeps no connection beyond the limit either.
  Client slow(port());
  const auto start = Clock::now();
  // 34 bytes at 50 ms each take about 1.7 s, far over the 300 ms limit, though each byte follows
  // the last well within it. A timer restarted by every byte would let the request complete and a
  // reply would arrive below.
  for (const char c : Get("/echo")) {
    slow.Send(std::string(1, c));
    std::this_thread::sleep_for(50ms);
    if (Clock::now() - start > 2s) break;
  }
  EXPECT_EQ(slow.ReadToEnd(), "");
}

TEST_F(HttpServerTimeLimitsTest, KeptAliveConnectionsWaitTheIdleLimitThenClose) {
  Client client(port());
  client.Send(Get("/echo"));
  ASSERT_TRUE(client.Read());
  // Longer than the header limit, shorter than the idle one: the connection still serves.
  std::this_thread::sleep_for(700ms);
  client.Send(Get("/echo"));
  ASSERT_TRUE(client.Read());
  const auto answered = Clock::now();
  EXPECT_EQ(client.ReadToEnd(), "");
  // Well above the header limit of 300 ms and a little below the idle limit of 2 s, as the client
  // starts its clock slightly later than the server may.
  EXPECT_GT(Clock::now() - answered, 1500ms);
}

TEST_F(HttpServerTimeLimitsTest, DropsARepliesClientThatTakesNothingButNotASlowReader) {
  Client stalled(port());
  stalled.Send(Get("/big"));
  std::this_thread::sleep_for(1500ms);  // the socket buffers fill, then nothing moves
  // Ends the drain soon after the buffered bytes run out, should the connection still be open.
  stalled.SetReceiveTimeout(500ms);
  // What arrives now is what the kernel had buffered before the server gave up. The extra 4096
  // leave room for the head, so the loop does not stop short of a complete body.
  const std::size_t got = stalled.Drain(kBigBody + 4096);
  EXPECT_LT(got, kBigBody) << "a stalled reply must be dropped, not kept";

  // Taking a MiB every 100 ms the whole reply takes seconds, far over the write limit.
  Client slow(port());
  slow.Send(Get("/big"));
  std::size_t total = 0;
  // Starts at 1 to enter the loop; a later 0 means that the connection ended or stalled. About 32
  // rounds with a pause of 100 ms take some 3 s against a write limit of 300 ms, so the limit must
  // measure progress and not the whole reply.
  for (std::size_t got_now = 1; got_now > 0 && total < kBigBody;) {
    got_now = slow.Drain(1 << 20);
    total += got_now;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(total, kBigBody);
}

class HttpServerConnectionCapTest : public HttpServerTest {
 protected:
  ServerLimits Limits() const override { return {.max_connections = 3}; }
};

TEST_F(HttpServerConnectionCapTest, HoldsNewConnectionsAtTheCapAndServesTheOpenOnes) {
  std::vector<std::unique_ptr<Client>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<Client>(port()));
    open.back()->Send(Get("/echo"));
    // Waiting for the reply makes sure that this connection is accepted and counted before the
    // next one is opened.
    ASSERT_TRUE(open.back()->Read()) << i;
  }
  Client waiting(port());  // the kernel completes the handshake; the server does not accept
  ASSERT_TRUE(waiting.connected());
  waiting.Send(Get("/echo"));
  waiting.SetReceiveTimeout(500ms);
  // The read times out while the request stays queued in the kernel, so the same client can read
  // its reply later without sending again.
  EXPECT_FALSE(waiting.Read()) << "answered beyond the cap";
  for (auto& client : open) {
    client->Send(Get("/echo"));
    EXPECT_TRUE(client->Read()) << "an open connection must still be served at the cap";
  }
  open.front()->Close();
  waiting.SetReceiveTimeout(5s);
  // No new request is sent: the one from before must be answered once the freed place lets the
  // server accept this connection.
  const auto reply = waiting.Read();
  ASSERT_TRUE(reply) << "a closed connection must make room";
  EXPECT_EQ(reply->StatusLine(), "HTTP/1.1 200 OK");
}

TEST(HttpServerListenTest, ReportsListenErrors) {
  net::io_context ioc;
  HttpServer holder(ioc, "127.0.0.1:0", std::make_shared<Router>());
  // Listening is enough to occupy the port; it stays taken as long as `holder` lives.
  ASSERT_TRUE(holder.Listen());
  const std::string taken = std::to_string(holder.port());

  struct Case {
    std::string address;
    std::string error;
  };
  // The failures come from different steps: splitting the address, reading the port (70000 is
  // above 65535, and a name is looked up as a service) and binding. The prefix "listen tcp" is the
  // same for all, and the bind error also names the address.
  const std::vector<Case> cases = {
      {"127.0.0.1:" + taken, "listen tcp 127.0.0.1:" + taken + ": bind: address already in use"},
      {"127.0.0.1:70000", "listen tcp: address 70000: invalid port"},
      {"127.0.0.1:-1", "listen tcp: address -1: invalid port"},
      {"127.0.0.1:no-such-service", "listen tcp: lookup tcp/no-such-service: unknown port"},
      {"::1:80", "listen tcp: address ::1:80: too many colons in address"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"[::1:80", "listen tcp: address [::1:80: missing ']' in address"},
      {"[::1]80", "listen tcp: address [::1]80: missing port in address"},
      {"a]:80", "listen tcp: address a]:80: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    HttpServer server(ioc, c.address, std::make_shared<Router>());
    // No thread runs the context here, so an address that was wrongly accepted would block the
    // test at this call.
    const auto result = server.ListenAndServe();  // returns at once when listening fails
    ASSERT_FALSE(result) << c.address;
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(server.port(), 0);
  }
}

TEST(HttpServerListenTest, AcceptsHostNamesAndEmptyHost) {
  net::io_context ioc;
  for (const std::string address : {"localhost:0", ":0", "0.0.0.0:0", "127.0.0.1:"}) {
    HttpServer server(ioc, address, std::make_shared<Router>());
    const auto listening = server.Listen();
    ASSERT_TRUE(listening) << address << ": " << listening.error().message();
    EXPECT_GT(server.port(), 0) << address;
    // The context is not running and nothing accepts; the kernel completes the handshake for a
    // listening socket by itself.
    EXPECT_TRUE(Client(server.port()).connected()) << address;
  }
}

TEST(HttpServerListenTest, ServeReturnsServerClosedAfterAnEarlyShutdown) {
  net::io_context ioc;
  HttpServer server(ioc, "127.0.0.1:0", std::make_shared<Router>());
  // Nothing is open, so even a deadline that has already come is met.
  ASSERT_TRUE(server.Shutdown(Clock::now()));
  // The earlier shutdown must be remembered. Otherwise this call would begin to serve and not
  // return, as no one is left to stop it.
  const auto result = server.ListenAndServe();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), kServerClosed);
}

}  // namespace
}  // namespace brannock::http
