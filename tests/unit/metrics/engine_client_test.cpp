/*
 * Checks the client that pings a Docker engine and lists its Swarm services, down to the requests
 * it sends and the exact words of its errors. A fixture test starts a scripted engine on its own
 * unix socket, calls Connect, which pings it, and then List, which runs the client's coroutine on
 * the fixture's io_context and returns its result. Connect has to come first, because List goes
 * through engineClient(), the client for the host given to ConnectSwarm. That client keeps its
 * connection between calls, so loops over several engines disconnect after each case. The
 * EngineHostTest cases need no engine, since they only parse and compare strings.
 */
#include "internal/metrics/engine_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fake_engine.h"
#include "run_awaitable.h"

namespace brannock::metrics {
namespace {

using brannock::testing::FakeEngine;
using brannock::testing::HttpReply;
using brannock::testing::Reply;
using brannock::testing::SeenRequest;
using Clock = std::chrono::steady_clock;

// One service as the engine's JSON, split over two adjacent literals that the compiler joins. It
// must stay in step with kWeb below, which is what the client should make of it.
constexpr char kWebService[] =
    R"([{"Spec":{"Name":"web","TaskTemplate":{"ContainerSpec":{"Image":"shop-web:1.25"}},)"
    R"("Mode":{"Replicated":{"Replicas":3}}}}])";
const SwarmService kWeb{
    .name = "web", .containerImage = "shop-web:1.25", .replicated = true, .replicas = 3};

// The alert a TLS server sends to a peer that speaks plain HTTP.
const std::string kTlsAlert("\x15\x03\x01\x00\x02\x02\x28", 7);
// Follows the malformed-response error when the peer's bytes look like TLS; it starts with the
// full stop that ends that error.
constexpr char kTlsHint[] = ".\n* Are you trying to connect to a TLS-enabled daemon without TLS?";

// Matches on the end of the target so that a ping under a path prefix, such as /engine/_ping,
// counts too.
bool IsPing(const SeenRequest& r) { return r.target.ends_with("/_ping"); }

// An engine that answers pings with `api_version` (no header when empty) and lists with `list`.
FakeEngine::Script Engine(std::string api_version, std::function<Reply(const SeenRequest&)> list) {
  // Both arguments are captured by value, because the engine keeps the script long after this call
  // has returned.
  return [api_version, list](const SeenRequest& r) {
    if (!IsPing(r)) return list(r);
    if (api_version.empty()) return HttpReply(200, "OK");
    // An answer to HEAD carries no body, so "OK" is sent for GET alone.
    return HttpReply(200, r.method == "HEAD" ? "" : "OK", {{"API-Version", api_version}});
  };
}

Reply Services(const SeenRequest&) {
  return HttpReply(200, kWebService, {{"Content-Type", "application/json"}});
}

class EngineClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so this has to be a writable array and not
    // a pointer to a literal. Each test gets a directory, and so a socket path, of its own.
    char tmpl[] = "/tmp/brannock-engine-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    socket_ = dir_ + "/docker.sock";
    host_ = "unix://" + socket_;
  }

  void TearDown() override {
    (void)DisconnectSwarm();  // no pooled socket may outlive this test's io_context
    // The engine stops before its directory is deleted, as its socket lives there.
    engine_.reset();
    std::filesystem::remove_all(dir_);
  }

  void StartEngine(FakeEngine::Script script) {
    // Drops the old engine first. A plain assignment would build the new one while the old one
    // still held the same socket path.
    engine_.reset();
    engine_ = FakeEngine::OnUnixSocket(socket_, std::move(script));
  }

  Result<void> Connect() { return ConnectSwarm(ioc_, host_); }

  // listServices takes a point in time, not a duration, so the patience is added to the clock when
  // the call is made.
  Result<std::vector<SwarmService>> List(Clock::duration patience = std::chrono::seconds(5)) {
    return brannock::testing::RunAwaitable(ioc_,
                                           engineClient()->listServices(Clock::now() + patience));
  }

  // "METHOD target" of every request the engine saw, from request `from` on.
  std::vector<std::string> Seen(std::size_t from = 0) const {
    std::vector<std::string> seen;
    // Reads the current engine only. After a restart with StartEngine, the requests that the
    // previous engine saw are gone from this list.
    const auto requests = engine_->requests();
    for (std::size_t i = from; i < requests.size(); ++i) {
      seen.push_back(requests[i].method + " " + requests[i].target);
    }
    return seen;
  }

  boost::asio::io_context ioc_;
  std::string dir_, socket_, host_;
  std::unique_ptr<FakeEngine> engine_;
};

TEST(EngineHostTest, ParsesHostStrings) {
  // A unix socket address on Linux has room for 108 bytes of path. The slash and 107 letters make
  // 108 and are accepted; one letter more makes 109 and is refused.
  const std::string path108 = "/" + std::string(107, 's');
  const std::string path109 = "/" + std::string(108, 's');
  struct Case {
    std::string host;
    std::string error;  // empty: accepted with the fields below
    std::string protocol{}, address{}, prefix{};
  } cases[] = {
      {"unix:///var/run/docker.sock", "", "unix", "/var/run/docker.sock", ""},
      {"tcp://10.1.2.3:2375/engine", "", "tcp", "10.1.2.3:2375", "/engine"},
      {"tcp://10.1.2.3", "", "tcp", "10.1.2.3", ""},
      {"tcp://[::1]:2375", "", "tcp", "[::1]:2375", ""},
      {"http://10.1.2.3:2375", "", "http", "10.1.2.3:2375", ""},
      {"http://10.1.2.3:2375/engine", "", "http", "10.1.2.3:2375/engine", ""},
      {"UNIX:///var/run/docker.sock", "", "UNIX", "/var/run/docker.sock", ""},
      {"unix://" + path108, "", "unix", path108, ""},
      {"unix://" + path109, "unix socket path \"" + path109 + "\" is too long"},
      {"npipe:////./pipe/docker_engine", "protocol not available"},
      {"10.1.2.3:2375", "unable to parse docker host `10.1.2.3:2375`"},
      {"/var/run/docker.sock", "unable to parse docker host `/var/run/docker.sock`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto client = NewEngineClient(c.host);
    if (!c.error.empty()) {
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(client) << client.error().message();
    // The first star opens the Result, the second the pointer that it holds.
    const EngineClient& e = **client;
    EXPECT_EQ(e.hostString, c.host);
    EXPECT_EQ(e.protocol, c.protocol);
    EXPECT_EQ(e.address, c.address);
    EXPECT_EQ(e.pathPrefix, c.prefix);
    EXPECT_EQ(e.urlScheme, "http");
    // These are the values before any request: version 1.42 is the starting point, and negotiation
    // is on but has not happened.
    EXPECT_EQ(e.apiVersion(), "1.42");
    EXPECT_TRUE(e.negotiationEnabled);
    EXPECT_FALSE(e.versionNegotiated());
  }
  // Stands apart from the table because only the start of the message is fixed; the parser's own
  // reason follows it.
  auto broken = NewEngineClient("tcp://[::1");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("parse \"tcp://[::1\": "))
      << broken.error().message();
}

// Versions compare part by part as numbers, so 1.10 is above 1.9. A missing part counts as zero,
// which makes 1.42 equal to 1.42.0, and so does a part that is no number. Joining cleans the path
// as well: in /a//b/../c/. the double slash and the dot go and b is cancelled by the two dots,
// leaving /a/c.
TEST(EngineHostTest, ComparesVersionsAndJoinsPaths) {
  EXPECT_LT(CompareVersions("1.41", "1.42"), 0);
  EXPECT_GT(CompareVersions("1.10", "1.9"), 0);
  EXPECT_EQ(CompareVersions("1.42", "1.42.0"), 0);
  EXPECT_LT(CompareVersions("1.24", "1.42"), 0);
  EXPECT_EQ(CompareVersions("x.y", "0"), 0);
  EXPECT_GT(CompareVersions("2", "1.99"), 0);

  EXPECT_EQ(JoinPath({"", "/_ping"}), "/_ping");
  EXPECT_EQ(JoinPath({"/engine/", "/v1.42", "/services"}), "/engine/v1.42/services");
  EXPECT_EQ(JoinPath({"/a//b/../c/.", "/v1.41", "/services"}), "/a/c/v1.41/services");
}

// The ping tries HEAD and then GET. A 405, a 404, a redirect or a dropped connection on HEAD leads
// to the GET, but a 500 or a TLS alert ends the ping at once, which the list of seen requests
// proves. A redirect on GET counts as success and is not followed, as /elsewhere is never
// requested.
TEST_F(EngineClientTest, PingOutcomes) {
  const auto redirect = [](const char* location) {
    return HttpReply(301, "", {{"Location", location}});
  };
  struct Case {
    const char* name;
    std::function<Reply(const SeenRequest&)> answer;  // to the ping, by method
    std::string error;                                // empty: success
    std::vector<std::string> seen;
  } cases[] = {
      {"HeadAnswered", [](auto&) { return HttpReply(200); }, "", {"HEAD /_ping"}},
      {"HeadNotAllowedThenGet",
       [](const SeenRequest& r) { return HttpReply(r.method == "HEAD" ? 405 : 200, "OK"); },
       "",
       {"HEAD /_ping", "GET /_ping"}},
      {"HeadServerErrorEndsThePing",
       [](auto&) { return HttpReply(500); },
       "request returned Internal Server Error for API route and version http://docker/_ping, "
       "check if the server supports the requested API version",
       {"HEAD /_ping"}},
      {"GetErrorWithJsonMessage",
       [](const SeenRequest& r) {
         // HEAD gets a bare 404 and GET the JSON error, so the expected text can only have come
         // from the second request.
         return r.method == "HEAD" ? HttpReply(404)
                                   : HttpReply(404, R"({"message":"page not found"})",
                                               {{"Content-Type", "application/json"}});
       },
       "Error response from daemon: page not found",
       {"HEAD /_ping", "GET /_ping"}},
      {"RedirectRefusedForHeadTakenForGet",
       [&](const SeenRequest&) { return redirect("/elsewhere"); },
       "",
       {"HEAD /_ping", "GET /_ping"}},
      {"TlsPeerEndsThePing",
       [](auto&) {
         // The alert is sent raw, without a status line. The error quotes it with unprintable
         // bytes escaped; the last byte, 0x28, is printable and shows up as an opening bracket.
         return Reply{kTlsAlert, true};
       },
       std::string("Head \"http://docker/_ping\": net/http: HTTP/1.x transport connection broken: "
                   "malformed HTTP response \"\\x15\\x03\\x01\\x00\\x02\\x02(\"") +
           kTlsHint,
       {"HEAD /_ping"}},
      {"DroppedConnectionFallsBackToGet",
       [](auto&) {
         return Reply{"", true};
       },
       "error during connect: Get \"http://docker/_ping\": EOF",
       {"HEAD /_ping", "GET /_ping"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartEngine(c.answer);
    auto connected = Connect();
    if (c.error.empty()) {
      EXPECT_TRUE(connected) << connected.error().message();
    } else {
      ASSERT_FALSE(connected);
      EXPECT_EQ(connected.error().message(), c.error);
    }
    EXPECT_EQ(Seen(), c.seen);
    // A unix socket has no host name to send, so the client sends the fixed word docker, the same
    // one its error texts show in URLs.
    EXPECT_EQ(engine_->requests().front().Header("Host"), "docker");
    (void)DisconnectSwarm();
  }
}

TEST_F(EngineClientTest, MissingSocketCannotConnect) {
  // Both halves of the test expect this text: first no socket file was ever made, then the engine
  // vanishes after a good ping.
  const std::string expected =
      "Cannot connect to the Docker daemon at " + host_ + ". Is the docker daemon running?";
  auto connected = Connect();
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().message(), expected);

  StartEngine(Engine("1.42", Services));
  ASSERT_TRUE(Connect());
  engine_.reset();  // the engine goes away: the socket file is removed
  auto listed = List();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), expected);
}

// Connect pings but leaves the version open; the first list pings again and settles it. A lower
// reported version is taken (1.41), a higher one does not raise the client's own (1.44 stays
// 1.42), and no header at all means 1.24.
TEST_F(EngineClientTest, NegotiatesTheApiVersionOnceBeforeTheFirstList) {
  struct Case {
    std::string reported;
    std::string version;
  } cases[] = {{"1.41", "1.41"}, {"", "1.24"}, {"1.44", "1.42"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported);
    StartEngine(Engine(c.reported, Services));
    ASSERT_TRUE(Connect());
    EXPECT_FALSE(engineClient()->versionNegotiated());
    // The second round shows that the version is kept, since it adds a GET but no further ping.
    for (int scrape = 0; scrape < 2; ++scrape) {
      auto listed = List();
      ASSERT_TRUE(listed) << listed.error().message();
      EXPECT_EQ(*listed, std::vector<SwarmService>{kWeb});
    }
    EXPECT_EQ(engineClient()->apiVersion(), c.version);
    // Four requests in all: the ping from Connect, the negotiating ping from the first list, then
    // one GET for each list.
    EXPECT_EQ(Seen(), (std::vector<std::string>{"HEAD /_ping", "HEAD /_ping",
                                                "GET /v" + c.version + "/services",
                                                "GET /v" + c.version + "/services"}));
    (void)DisconnectSwarm();
  }
}

TEST_F(EngineClientTest, EngineDownAtTheFirstListPinsTheFallbackVersion) {
  StartEngine(Engine("1.41", Services));
  ASSERT_TRUE(Connect());
  engine_.reset();
  ASSERT_FALSE(List());
  // This is a new engine with an empty request log, so the check below covers just the two later
  // lists and would show any late ping.
  StartEngine(Engine("1.41", Services));
  ASSERT_TRUE(List());
  ASSERT_TRUE(List());
  EXPECT_EQ(engineClient()->apiVersion(), "1.24");
  EXPECT_EQ(Seen(), (std::vector<std::string>{"GET /v1.24/services", "GET /v1.24/services"}));
}

TEST_F(EngineClientTest, OverlappingFirstListsNegotiateOnce) {
  StartEngine(Engine("1.41", Services));
  ASSERT_TRUE(Connect());
  // Marks where the ping from Connect ends, so that it is not counted as a negotiation below.
  const std::size_t after_connect = engine_->requests().size();
  // Sized before the loop, because each coroutine holds a reference to its element and a growing
  // vector would move them.
  std::vector<Result<std::vector<SwarmService>>> results(3);
  for (auto& result : results) {
    // This only queues the coroutine. All three are waiting when run() starts, which is what makes
    // the first lists overlap.
    boost::asio::co_spawn(
        ioc_,
        [&result]() -> boost::asio::awaitable<void> {
          result = co_await engineClient()->listServices(Clock::now() + std::chrono::seconds(5));
        },
        [](std::exception_ptr e) {
          // Rethrowing lets an exception from the coroutine leave run() and fail the test instead
          // of being lost.
          if (e) std::rethrow_exception(e);
        });
  }
  // An io_context that has run out of work stays stopped, and run() would return at once without
  // this.
  ioc_.restart();
  ioc_.run();
  for (const auto& result : results) {
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, std::vector<SwarmService>{kWeb});
  }
  const auto seen = Seen(after_connect);
  // One ping serves all three lists, and none of them goes out with a version other than the
  // negotiated 1.41.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "HEAD /_ping"), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "GET /v1.41/services"), 3);
}

TEST_F(EngineClientTest, ListFailures) {
  const std::string url = "http://docker/v1.42/services";
  const std::string check = ", check if the server supports the requested API version";
  // The ping succeeds in every case and the reply goes to the list alone. A JSON error is decoded
  // only if the content type, once trimmed, is exactly application/json; with a charset added, the
  // body is quoted as text. A body of 1 << 20 = 1048576 bytes already counts as too long to quote.
  // Status 499 has no standard name, hence the two spaces in its message.
  struct Case {
    const char* name;
    Reply reply;
    std::string error;
    // Set where the message ends in the JSON parser's own words, which are not compared.
    bool prefix_only = false;
  } cases[] = {
      {"JsonMessageTrimmed",
       HttpReply(500, R"({"message":"  boom  "})", {{"Content-Type", " application/json "}}),
       "Error response from daemon: boom"},
      {"NotSwarmManager",
       HttpReply(503, "This node is not a swarm manager.\n", {{"Content-Type", "text/plain"}}),
       "Error response from daemon: This node is not a swarm manager."},
      {"JsonWithParametersReadAsText",
       HttpReply(500, R"( {"message":"x"} )",
                 {{"Content-Type", "application/json; charset=utf-8"}}),
       R"(Error response from daemon: {"message":"x"})"},
      {"UndecodableJson", HttpReply(500, "{bad", {{"Content-Type", "application/json"}}),
       "Error reading JSON: ", true},
      {"EmptyBody", HttpReply(404),
       "request returned Not Found for API route and version " + url + check},
      {"UnknownStatusEmptyBody", HttpReply(499),
       "request returned  for API route and version " + url + check},
      {"BodyOfOneMebibyte", HttpReply(400, std::string(1 << 20, 'x')),
       "request returned Bad Request with a message (> 1048576 bytes) for API route and version " +
           url + check},
      {"NegativeReplicas", HttpReply(200, R"([{"Spec":{"Mode":{"Replicated":{"Replicas":-1}}}}])"),
       "json: cannot unmarshal number -1 into field Spec.Mode.Replicated.Replicas of type uint64"},
      {"BodyCutShort", Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[{\"Spec\":", true},
       "unexpected EOF"},
      {"TlsPeer", Reply{kTlsAlert, true},
       "Get \"" + url +
           "\": net/http: HTTP/1.x transport connection broken: malformed HTTP response "
           "\"\\x15\\x03\\x01\\x00\\x02\\x02(\"" +
           kTlsHint},
      {"DroppedConnection", Reply{"", true}, "error during connect: Get \"" + url + "\": EOF"},
      // A field longer than a header can hold fails the request like an over-long head.
      {"HeaderFieldOf70000Bytes",
       HttpReply(200, kWebService, {{"X-Big", std::string(70000, 'x')}}),
       "error during connect: Get \"" + url +
           "\": net/http: HTTP/1.x transport connection broken: header limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartEngine(Engine("1.42", [&](auto&) { return c.reply; }));
    ASSERT_TRUE(Connect());
    auto listed = List();
    ASSERT_FALSE(listed);
    if (c.prefix_only) {
      EXPECT_TRUE(listed.error().message().starts_with(c.error)) << listed.error().message();
    } else {
      EXPECT_EQ(listed.error().message(), c.error);
    }
    (void)DisconnectSwarm();
  }
}

TEST_F(EngineClientTest, NeverAnsweringEngineIsBoundedByTheDeadline) {
  // Only the list hangs; pings are still answered, so Connect and the negotiation succeed and the
  // deadline falls on the GET.
  StartEngine(Engine("1.42", [](auto&) { return Reply{.hang = true}; }));
  ASSERT_TRUE(Connect());
  const auto start = Clock::now();
  auto listed = List(std::chrono::milliseconds(300));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(),
            "Get \"http://docker/v1.42/services\": context deadline exceeded");
  // Generous for a slow machine, yet below List's default of five seconds, so it shows that the
  // 300 ms given were used.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
}

TEST_F(EngineClientTest, StreamsALargeChunkedList) {
  // With 200 bytes of label in each service, the labels alone come to four million bytes.
  constexpr int kCount = 20000;
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Writes one chunk: the size in hex, a line break, the data, a line break. The opening bracket
  // becomes 1, then [.
  auto chunk = [&chunked](const std::string& data) {
    char size[16];
    std::snprintf(size, sizeof(size), "%zx\r\n", data.size());
    chunked += size + data + "\r\n";
  };
  chunk("[");
  for (int i = 0; i < kCount; ++i) {
    // Each service is a chunk of its own, with the separating comma at its front for all but the
    // first, so the parser has to carry its state across chunk borders.
    chunk((i ? "," : "") + std::string(R"({"ID":"x","Spec":{"Name":"s)") + std::to_string(i) +
          R"(","Labels":{"a":")" + std::string(200, 'l') +
          R"("},"TaskTemplate":{"ContainerSpec":{"Image":"img"}},"Mode":{"Global":{}}}})");
  }
  chunk("]");
  // A chunk of size zero ends the body.
  chunked += "0\r\n\r\n";
  StartEngine(Engine("1.42", [&](auto&) { return Reply{chunked}; }));
  ASSERT_TRUE(Connect());
  auto listed = List(std::chrono::seconds(30));
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), static_cast<std::size_t>(kCount));
  // Numbering starts at 0, so the last of 20000 is s19999. Global mode leaves the replica fields
  // at their defaults.
  EXPECT_EQ(listed->back(), (SwarmService{.name = "s19999", .containerImage = "img"}));
}

TEST_F(EngineClientTest, AnswerOverTheLimitFailsTheList) {
  // Spaces inside the brackets add bytes but no services: 300000 and the two brackets make 300002,
  // and the result is still a valid empty list.
  const std::string list = "[" + std::string(300000, ' ') + "]";
  StartEngine(Engine("1.42", [&](auto&) { return HttpReply(200, list); }));
  // The limit is inclusive: 300002 bytes pass under a limit of 300002 and fail under 300001. The
  // same engine serves both rounds, and the limit changes by connecting again.
  for (const auto& [limit, fits] : {std::pair{list.size(), true}, {list.size() - 1, false}}) {
    SCOPED_TRACE(limit);
    ASSERT_TRUE(ConnectSwarm(ioc_, host_, limit));
    auto listed = List();
    if (fits) {
      ASSERT_TRUE(listed) << listed.error().message();
      EXPECT_TRUE(listed->empty());
    } else {
      ASSERT_FALSE(listed);
      EXPECT_EQ(listed.error().message(),
                "the engine's answer is larger than max_engine_answer (" + std::to_string(limit) +
                    " bytes)");
    }
    (void)DisconnectSwarm();
  }
}

// Out of descriptors, the usual "Cannot connect" words stay, with the system's cause beside them.
TEST_F(EngineClientTest, RunningOutOfDescriptorsSaysSo) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own while it checks";
#endif
  StartEngine(Engine("1.42", Services));
  ASSERT_TRUE(Connect());
  (void)DisconnectSwarm();  // the next list needs a new connection
  std::vector<int> taken;
  // Copies descriptor 0 until dup fails, which leaves the process none for the client's new
  // socket.
  for (int fd; (fd = ::dup(0)) >= 0;) taken.push_back(fd);
  auto listed = List();
  // Closed before the first assertion, because a failing ASSERT returns at once and would leave
  // the later tests without descriptors.
  for (const int fd : taken) ::close(fd);
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().message().starts_with("Cannot connect to the Docker daemon at " +
                                                   host_ + ". Is the docker daemon running? ("))
      << listed.error().message();
  // Start and end are checked separately; what the system's cause says in between is left open.
  EXPECT_TRUE(listed.error().message().ends_with(": too many open files)"))
      << listed.error().message();
}

TEST_F(EngineClientTest, ReusesTheConnectionUntilDisconnect) {
  StartEngine(Engine("1.42", Services));
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(List());
  ASSERT_TRUE(List());
  // Pings and lists alike travel over the first connection.
  for (const auto& r : engine_->requests()) EXPECT_EQ(r.connection, 1) << r.target;

  // Closes the connection but keeps the client, so the next list simply opens connection number 2
  // without another Connect.
  ASSERT_TRUE(DisconnectSwarm());
  auto listed = List();
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(engine_->requests().back().connection, 2);
}

TEST_F(EngineClientTest, TcpHostWithPathPrefixAndCompression) {
  // The service list, gzip-compressed.
  const std::string gzipped(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff\x8b\xae\x56\x0a\x2e\x48\x4d\x56\xb2\xaa\x56\xf2"
      "\x4b\xcc\x4d\x55\xb2\x52\x2a\x4f\x4d\x52\xd2\x51\x0a\x49\x2c\xce\x0e\x49\xcd\x2d\xc8\x49"
      "\x2c\x49\x05\x49\x3a\xe7\xe7\x95\x24\x66\xe6\xa5\x16\xc1\x54\x7b\xe6\x26\xa6\x83\x94\x17"
      "\x67\xe4\x17\xe8\x02\xf5\x58\x19\xea\x19\x99\x2a\xd5\xd6\xea\x28\xf9\xe6\xa7\x80\xb5\x04"
      "\xa5\x16\xe4\x64\x26\x03\xf5\xa7\x20\xf1\x8a\x95\xac\x8c\x6b\x81\x20\x16\x00\xa0\x12\xfc"
      "\xe9\x79\x00\x00\x00",
      115);
  engine_ = FakeEngine::OnLoopbackTcp(Engine("1.41", [&](const SeenRequest& r) {
    // Compresses only when asked, as a real server would. The header check at the end therefore
    // matters: without it a client that never asked would pass as well.
    if (r.Header("Accept-Encoding") != "gzip") return Services(r);
    return HttpReply(200, gzipped,
                     {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}});
  }));
  // The port is known only once the engine is listening, so the host string is built here and not
  // in SetUp.
  const std::string address = "127.0.0.1:" + std::to_string(engine_->port());
  ASSERT_TRUE(ConnectSwarm(ioc_, "tcp://" + address + "/engine"));
  auto listed = List();
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(*listed, std::vector<SwarmService>{kWeb});
  // The prefix goes before the version, giving /engine/v1.41/services, and it applies to the pings
  // too.
  EXPECT_EQ(Seen(), (std::vector<std::string>{"HEAD /engine/_ping", "HEAD /engine/_ping",
                                              "GET /engine/v1.41/services"}));
  const auto requests = engine_->requests();
  // Over TCP the real address is sent as Host, not the fixed word used for unix sockets.
  EXPECT_EQ(requests.back().Header("Host"), address);
  EXPECT_EQ(requests.back().Header("Accept-Encoding"), "gzip");
  EXPECT_EQ(requests.front().Header("Accept-Encoding"), "");  // never on HEAD
}

// Over a local socket the client names no encoding, and it sends no User-Agent value either.
TEST_F(EngineClientTest, UnixSocketAsksForNoCompression) {
  StartEngine(Engine("1.42", Services));
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(List());
  EXPECT_EQ(engine_->requests().back().Header("Accept-Encoding"), "");
  EXPECT_EQ(engine_->requests().back().Header("User-Agent"), "");
}

}  // namespace
}  // namespace brannock::metrics
