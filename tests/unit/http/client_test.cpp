/*
 * Exercises the coroutine HTTP client over a Unix socket and loopback TCP. The peer is a
 * FakeEngine, whose script turns each request it sees into a reply and which records the
 * connection the request came on. Those connection numbers show whether the client reused a pooled
 * connection or opened a new one. The fixture runs each exchange to its end on an io_context, so
 * the tests themselves read as plain blocking code. Failures are compared by their full text, and
 * in several tests by their kind as well.
 */
#include "pkg/http/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "metrics/fake_engine.h"
#include "metrics/run_awaitable.h"

namespace brannock::http {
namespace {

namespace net = boost::asio;
using brannock::testing::FakeEngine;
using brannock::testing::HttpReply;
using brannock::testing::Reply;
using brannock::testing::RunAwaitable;
using brannock::testing::SeenRequest;
using Clock = std::chrono::steady_clock;

// Far longer than a local exchange takes, but it turns a stuck request into an error instead of a
// hanging test.
Clock::time_point Soon() { return Clock::now() + std::chrono::seconds(5); }

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/brannock-client-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    socket_ = dir_ + "/peer.sock";
  }
  void TearDown() override {
    client_.reset();  // before the io_context: pooled sockets belong to it
    peer_.reset();
    std::filesystem::remove_all(dir_);
  }

  // A fresh peer on the socket path; the old one goes first, as it removes the path when it ends.
  void StartPeer(FakeEngine::Script script) {
    peer_.reset();
    peer_ = FakeEngine::OnUnixSocket(socket_, std::move(script));
  }

  using SendResult = std::optional<std::expected<ClientResponse, ClientError>>;
  // The request is taken by value and so lives in the coroutine frame until the answer is there.
  // The client is only referenced and has to outlive the coroutine.
  static net::awaitable<SendResult> Sending(Client& client, ClientRequest request,
                                            Clock::time_point deadline) {
    co_return co_await client.Send(std::move(request), deadline);
  }
  std::expected<ClientResponse, ClientError> SendNow(ClientRequest request,
                                                     Clock::time_point deadline) {
    // Sending always returns a filled optional, so it can be dereferenced unchecked. The empty
    // state serves the cancellation test, where it means that the completion handler has not run.
    return *RunAwaitable(ioc_, Sending(*client_, std::move(request), deadline));
  }

  // Replaces any earlier client, so the pool starts empty. It does not need a peer; without one
  // the first request fails to connect.
  Client& UnixClient() {
    client_ = std::make_unique<Client>(ClientOptions{.unix_socket = socket_});
    return *client_;
  }

  // Sends GET `path`, reads the body up to `read_limit` bytes and closes the answer.
  struct Outcome {
    std::optional<ClientError> error;
    int status = 0;
    std::string body;
    std::string read_error;
  };
  Outcome Get(const std::string& path, std::size_t read_limit = 1 << 20) {
    return GetOn(ioc_, path, read_limit);
  }
  // A failed Send leaves the status at 0 and fills `error`; a failed read fills `read_error` and
  // leaves the body empty. With a limit of 0 nothing is read, so the whole body is still unread
  // when Close() decides whether the connection can be pooled. The coroutine uses captures of a
  // temporary lambda, which lives just until RunAwaitable returns.
  Outcome GetOn(net::io_context& ioc, const std::string& path, std::size_t read_limit = 1 << 20) {
    return RunAwaitable(ioc, [&]() -> net::awaitable<Outcome> {
      Outcome outcome;
      // A named request: g++ 12 destroys a braced temporary argument of a co_await twice.
      ClientRequest request{.url = "http://docker" + path, .host = "docker"};
      auto response = co_await client_->Send(std::move(request), Soon());
      if (!response) {
        outcome.error = response.error();
        co_return outcome;
      }
      outcome.status = response->status();
      if (read_limit > 0) {
        auto body = co_await response->ReadAll(read_limit);
        if (body) outcome.body = *body;
        if (!body) outcome.read_error = body.error().message();
      }
      co_await response->Close();
      co_return outcome;
    }());
  }

  net::io_context ioc_;
  // A second context, for asking the pool for a connection while the one it holds belongs to ioc_.
  net::io_context other_ioc_;
  std::string dir_, socket_;
  std::unique_ptr<FakeEngine> peer_;
  std::unique_ptr<Client> client_;
};

TEST(FailureOpTest, FirstLetterAsWrittenTheRestInLowerCase) {
  EXPECT_EQ(FailureOp("GET"), "Get");
  EXPECT_EQ(FailureOp("HEAD"), "Head");
  EXPECT_EQ(FailureOp("pOST"), "post");
  EXPECT_EQ(FailureOp(""), "");
}

// Whether a connection went back to the pool shows in the next request: a pooled one carries it
// again, else a new connection does.
TEST_F(ClientTest, PoolsTheConnectionOnlyWhenAtMost512BytesWereLeft) {
  struct Case {
    std::size_t unread;
    bool pooled;
  } cases[] = {{0, true}, {100, true}, {512, true}, {513, false}, {4000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unread);
    // Each case gets a new peer, which numbers its connections from 1 again.
    StartPeer([&](const SeenRequest&) { return HttpReply(200, std::string(c.unread, 'x')); });
    UnixClient();
    const Outcome outcome = Get("/x", 0);
    ASSERT_FALSE(outcome.error) << outcome.error->text;
    EXPECT_EQ(Get("/y").status, 200);  // read to the end: pooled in every case
    // With 512 bytes unread the first connection is pooled and carries /y as well. With 513 it is
    // given up, so /y arrives on connection 2.
    const int second = c.pooled ? 1 : 2;
    EXPECT_EQ(peer_->requests().back().connection, second);
    client_->CloseIdleConnections();
    EXPECT_EQ(Get("/z").status, 200);
    EXPECT_EQ(peer_->requests().back().connection, second + 1);  // the pool was emptied
  }
}

TEST_F(ClientTest, GivesAPooledConnectionOnlyToRequestsOfItsOwnIoContext) {
  // An asio socket is tied to the io_context it was created with, and its operations complete only
  // while that context runs. The four requests alternate between the contexts and must arrive on
  // connections 1, 2, 1 and 2; a shared pool would hand the first connection to /b.
  StartPeer([](const SeenRequest&) { return HttpReply(200, "ok"); });
  UnixClient();
  EXPECT_EQ(GetOn(ioc_, "/a").body, "ok");
  EXPECT_EQ(GetOn(other_ioc_, "/b").body, "ok");
  EXPECT_EQ(GetOn(ioc_, "/c").body, "ok");
  EXPECT_EQ(GetOn(other_ioc_, "/d").body, "ok");
  ASSERT_EQ(peer_->requests().size(), 4u);
  EXPECT_EQ(peer_->requests()[0].connection, 1);
  EXPECT_EQ(peer_->requests()[1].connection, 2);
  EXPECT_EQ(peer_->requests()[2].connection, 1);
  EXPECT_EQ(peer_->requests()[3].connection, 2);
}

TEST_F(ClientTest, ReplacesAPooledConnectionThePeerClosed) {
  StartPeer([](const SeenRequest& r) {
    Reply reply = HttpReply(200, "ok");
    reply.close = r.target == "/b";  // keep-alive answer, then the peer hangs up anyway
    return reply;
  });
  UnixClient();
  EXPECT_EQ(Get("/a").body, "ok");
  EXPECT_EQ(Get("/b").body, "ok");
  EXPECT_EQ(peer_->requests().back().connection, 1);  // pooled after a keep-alive answer
  // The pool still holds the connection the peer has closed. The client has to get past it on its
  // own, because the caller expects a normal answer and no EOF.
  const Outcome again = Get("/c");
  ASSERT_FALSE(again.error) << again.error->text;
  EXPECT_EQ(again.body, "ok");
  EXPECT_EQ(peer_->requests().back().connection, 2);
}

TEST_F(ClientTest, AnswersAndBrokenAnswers) {
  // The TLS bytes are built with an explicit length since they contain a NUL. Their seventh byte
  // is a newline, which ends the first line, so the message quotes only six. That row alone
  // expects kMalformedResponse; a bad version or status code is kOther. A peer that closes before
  // sending anything gives "EOF", one that stops inside the head gives "unexpected EOF".
  struct Case {
    const char* name;
    std::string bytes;
    FailureKind kind;
    std::string error;  // empty: the answer is read, with `body`
    std::string body = {};
  } cases[] = {
      {"Interim100Skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       FailureKind::kOther, "", "ok"},
      {"TlsAlert", std::string("\x15\x03\x01\x00\x02\x02\x0a", 7), FailureKind::kMalformedResponse,
       "Get \"http://docker/x\": net/http: HTTP/1.x transport connection broken: malformed HTTP "
       "response \"\\x15\\x03\\x01\\x00\\x02\\x02\""},
      {"BadStatusCode", "HTTP/1.1 abc OK\r\n\r\n", FailureKind::kOther,
       "Get \"http://docker/x\": net/http: HTTP/1.x transport connection broken: malformed HTTP "
       "status code \"abc\""},
      {"BadVersion", "FOO/1.1 200 OK\r\n\r\n", FailureKind::kOther,
       "Get \"http://docker/x\": net/http: HTTP/1.x transport connection broken: malformed HTTP "
       "version \"FOO/1.1\""},
      {"ClosedWithoutAnswer", "", FailureKind::kOther, "Get \"http://docker/x\": EOF"},
      {"HeadCutShort", "HTTP/1.1 200 OK\r\nContent-Le", FailureKind::kOther,
       "Get \"http://docker/x\": unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The peer hangs up after the bytes, which is what ends the answers that are cut short.
    StartPeer([&](const SeenRequest&) { return Reply{c.bytes, true}; });
    UnixClient();
    const Outcome outcome = Get("/x");
    if (c.error.empty()) {
      ASSERT_FALSE(outcome.error) << outcome.error->text;
      EXPECT_EQ(outcome.body, c.body);
    } else {
      ASSERT_TRUE(outcome.error);
      EXPECT_EQ(outcome.error->kind, c.kind);
      EXPECT_EQ(outcome.error->text, c.error);
    }
  }
}

TEST_F(ClientTest, BodyReadsAndTheirFailures) {
  std::string big(600000, 'x');
  // Puts a letter that depends on the position at every 997th byte, such as a at 0, j at 997 and s
  // at 1994. A body of equal bytes would not show pieces that were swapped.
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  // In chunks of 70,000 bytes, so that chunk boundaries fall inside socket reads.
  const auto Chunked = [](const std::string& body) {
    std::string out;
    // 600000 bytes make eight chunks of 70000, announced as 11170 in hexadecimal, and a last one
    // of 40000, announced as 9c40. The closing chunk of size 0 is left to the caller.
    for (std::size_t at = 0; at < body.size(); at += 70000) {
      const std::string piece = body.substr(at, 70000);
      char size[16];
      std::snprintf(size, sizeof size, "%zx", piece.size());
      out += std::string(size) + "\r\n" + piece + "\r\n";
    }
    return out;
  };
  // Reaching the limit is no error: four of ten bytes come back as "0123". A body shorter than its
  // Content-Length is one, and then `body` is empty because GetOn drops what was read. The limit
  // of 1 << 20, or 1048576, is above the 600000 bytes of the large bodies and does not cut them.
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t limit;
    std::string body;
    std::string error;
  } cases[] = {
      {"LimitedRead", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", 4, "0123", ""},
      {"Chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 100,
       "abc", ""},
      {"UntilClose", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nrest", 100, "rest", ""},
      {"CutShort", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123", 100, "", "unexpected EOF"},
      // Bodies larger than one bulk socket read.
      {"LargeWithLength", "HTTP/1.1 200 OK\r\nContent-Length: 600000\r\n\r\n" + big, 1 << 20, big,
       ""},
      {"LargeUntilClose", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big, 1 << 20, big, ""},
      {"LargeChunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(big) + "0\r\n\r\n",
       1 << 20, big, ""},
      {"LargeCutShort", "HTTP/1.1 200 OK\r\nContent-Length: 700000\r\n\r\n" + big, 1 << 20, "",
       "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartPeer([&](const SeenRequest&) { return Reply{c.bytes, true}; });
    UnixClient();
    const Outcome outcome = Get("/x", c.limit);
    // Every head here is complete, so Send succeeds even for the short bodies and the failure
    // appears only when the body is read.
    ASSERT_FALSE(outcome.error) << outcome.error->text;
    EXPECT_EQ(outcome.body, c.body);
    EXPECT_EQ(outcome.read_error, c.error);
  }
}

TEST_F(ClientTest, ConnectFailures) {
  // No peer has been started, so nothing exists at the socket path.
  UnixClient();
  const Outcome missing = Get("/x");
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->kind, FailureKind::kCannotConnect);
  EXPECT_EQ(missing.error->text, "Get \"http://docker/x\": dial unix " + socket_ +
                                     ": connect: no such file or directory");

  // A TCP port nobody listens on: bound, then closed.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which lets the kernel pick a free one. getsockname
  // then reads back which it was, in network byte order.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  client_ = std::make_unique<Client>(ClientOptions{});
  auto refused = SendNow({.url = "http://" + address + "/x"}, Soon());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FailureKind::kCannotConnect);
  EXPECT_EQ(refused.error().text, "Get \"http://" + address + "/x\": dial tcp " + address +
                                      ": connect: connection refused");

  // No room for the terminating NUL.
  const std::string long_path = "/" + std::string(107, 'p');
  // The path is 1 + 107 = 108 characters, which is all that sun_path holds on Linux.
  client_ = std::make_unique<Client>(ClientOptions{.unix_socket = long_path});
  auto too_long = SendNow({.method = "HEAD", .url = "http://docker/_ping"}, Soon());
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text,
            "Head \"http://docker/_ping\": dial unix " + long_path + ": connect: invalid argument");
}

TEST_F(ClientTest, DeadlineAndCancellationAbandonTheRequest) {
  StartPeer([](const SeenRequest&) { return Reply{.hang = true}; });
  UnixClient();
  const auto start = Clock::now();
  // The peer never answers, so only the deadline can end this request. A missed deadline and a
  // cancellation share the kind kCanceled and differ in their text.
  auto timed_out =
      SendNow({.url = "http://docker/x"}, Clock::now() + std::chrono::milliseconds(200));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, FailureKind::kCanceled);
  EXPECT_EQ(timed_out.error().text, "Get \"http://docker/x\": context deadline exceeded");

  net::cancellation_signal cancel;
  SendResult result;
  // The deadline is the largest time point, so the signal is the only thing that can end this
  // request.
  net::co_spawn(ioc_, Sending(*client_, {.url = "http://docker/y"}, Clock::time_point::max()),
                net::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, SendResult r) {
                  result = std::move(r);
                }));
  net::steady_timer timer(ioc_, std::chrono::milliseconds(200));
  // The timer runs on the same io_context as the request, so the signal is emitted on the thread
  // that runs the request; a cancellation signal must not be used from two threads at once.
  timer.async_wait([&](auto) { cancel.emit(net::cancellation_type::terminal); });
  // The earlier request ran this io_context until it stopped, and run() on a stopped context
  // returns at once unless it is restarted.
  ioc_.restart();
  ioc_.run();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind, FailureKind::kCanceled);
  EXPECT_EQ(result->error().text, "Get \"http://docker/y\": context canceled");
  // The two waits of 200 ms add up to about 0.4 seconds, so three seconds leave room for a slow
  // machine and still catch a request that was not abandoned.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));

  // Neither abandoned connection went back to the pool: the next request goes on a third one.
  peer_->set_script([](const SeenRequest&) { return HttpReply(200, "ok"); });
  const Outcome next = Get("/z");
  ASSERT_FALSE(next.error) << next.error->text;
  EXPECT_EQ(peer_->requests().back().connection, 3);
}

TEST_F(ClientTest, CompressionOnlyOverTcpAndInflated) {
  peer_ = FakeEngine::OnLoopbackTcp([](const SeenRequest& r) {
    // The peer claims gzip only when asked for it and then sends plain text. The "invalid header"
    // error below therefore proves both that the client offered gzip and that it tried to inflate
    // the body.
    if (r.Header("Accept-Encoding") == "gzip") {
      return HttpReply(200, "not gzip at all", {{"Content-Encoding", "gzip"}});
    }
    return HttpReply(200, "plain");
  });
  client_ = std::make_unique<Client>(ClientOptions{.compression = true});
  const std::string url = "http://127.0.0.1:" + std::to_string(peer_->port()) + "/x";
  auto body = RunAwaitable(ioc_, [&]() -> net::awaitable<std::string> {
    ClientRequest request{.url = url};
    auto response = co_await client_->Send(std::move(request), Soon());
    // ASSERT_TRUE cannot be used here, as it contains a plain return statement, which a coroutine
    // does not allow.
    EXPECT_TRUE(response);
    EXPECT_EQ(response->Header("Content-Encoding"), "");  // the body handed out is inflated
    auto read = co_await response->ReadAll(100);
    co_return read ? *read : read.error().message();
  }());
  EXPECT_EQ(body, "gzip: invalid header");
  auto head = SendNow({.method = "HEAD", .url = url}, Soon());
  ASSERT_TRUE(head);
  // The same client does not offer gzip for a HEAD request, whose answer has no body to inflate.
  EXPECT_EQ(peer_->requests().back().Header("Accept-Encoding"), "");
}

TEST_F(ClientTest, ForwardsThroughTheEnvironmentsProxyExceptForLoopback) {
  peer_ = FakeEngine::OnLoopbackTcp([](const SeenRequest&) { return HttpReply(200, "ok"); });
  const std::string proxy = "127.0.0.1:" + std::to_string(peer_->port());
  ::setenv("HTTP_PROXY", ("http://user:pw@" + proxy).c_str(), 1);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  // The variables are read when the client is built: HTTP_PROXY is removed right afterwards, yet
  // the request below still goes through the proxy.
  client_ = std::make_unique<Client>(ClientOptions{.proxy_from_environment = true});
  ::unsetenv("HTTP_PROXY");

  auto proxied = SendNow({.url = "http://10.1.2.3:2375/v1.42/services"}, Soon());
  ASSERT_TRUE(proxied) << proxied.error().text;
  SeenRequest seen = peer_->requests().back();
  EXPECT_EQ(seen.target, "http://10.1.2.3:2375/v1.42/services");
  EXPECT_EQ(seen.Header("Host"), "10.1.2.3:2375");
  EXPECT_EQ(seen.Header("Proxy-Authorization"), "Basic dXNlcjpwdw==");

  // The same peer receives this request too, so the target tells the routes apart: a bare path
  // means that it was sent directly. NO_PROXY is unset, so the exception for loopback addresses is
  // the client's own.
  auto direct = SendNow({.url = "http://" + proxy + "/direct"}, Soon());
  ASSERT_TRUE(direct) << direct.error().text;
  seen = peer_->requests().back();
  EXPECT_EQ(seen.target, "/direct");
  EXPECT_EQ(seen.Header("Proxy-Authorization"), "");
}

}  // namespace
}  // namespace brannock::http
