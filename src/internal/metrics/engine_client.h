#pragma once

// The program's whole use of the Docker Engine API: the process-wide client, the ping that proves
// the engine reachable at set-up, the API version negotiation and the service list.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/settings.h"
#include "internal/metrics/engine_tls.h"
#include "internal/metrics/swarm_service.h"
#include "internal/metrics/swarm_task_node.h"
#include "pkg/utils/error.h"

namespace boost::asio {
class io_context;
}

namespace brannock::http {
class Client;
}

namespace brannock::metrics {

class JsonListDecoder;
class ServiceSchema;
class TaskSchema;

// Above the list answers of the largest real swarms (about 1.7 KiB a service).
inline constexpr std::uint64_t kDefaultMaxAnswerBytes = std::uint64_t{512} << 20;

class EngineClient {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // Written once by NewEngineClient, read-only afterwards.
  std::string hostString;          // as configured; connection failure texts quote it
  std::string protocol;            // before "://": "unix", "tcp", or another scheme used like "tcp"
  std::string address;             // socket path, or host[:port]
  std::string pathPrefix;          // put before every request path; only a tcp:// host gives one
  std::string urlScheme = "http";  // "https" with TLS
  bool negotiationEnabled = true;
  // The largest answer body a list request reads; a larger one fails the request.
  std::uint64_t maxAnswerBytes = kDefaultMaxAnswerBytes;
  std::unique_ptr<http::Client> transport;

  ~EngineClient();

  // The API version of versioned request paths: "1.42" until negotiated, then final.
  std::string apiVersion() const;
  bool versionNegotiated() const;

  // The engine's service list in its order. Negotiates the API version first when that is still
  // pending (once per process). Gives up at `deadline` (the scraper's patience). Error texts are
  // the ones operators know from the Docker tooling. With `schema`, each service is read as far
  // as it says, and with `status` the list is asked for with its task counts (API 1.41).
  boost::asio::awaitable<Result<std::vector<SwarmService>>> listServices(
      Deadline deadline, const ServiceSchema* schema = nullptr, bool status = false);

  // Every task of the swarm (none filtered out), read as far as `schema` says, each handed to
  // `fold` as soon as it has arrived; what was folded counts only if the list succeeds.
  boost::asio::awaitable<Result<void>> streamTasks(Deadline deadline, const TaskSchema& schema,
                                                   std::function<void(SwarmTask&)> fold);

  // The swarm's nodes, each handed to `fold` as it arrives; only a manager can list them.
  boost::asio::awaitable<Result<void>> streamNodes(Deadline deadline,
                                                   std::function<void(SwarmNode&)> fold);

  // Whether this engine's node leads the swarm: its node ID, asked of /info once (and again when
  // the node is not found, as after it left the swarm and joined again), then GET /nodes/{id} and
  // its ManagerStatus.Leader. Fails as list calls do: an engine outside a swarm with "This engine
  // is not part of a swarm", a worker and a swarm without a leader with the engine's answers.
  boost::asio::awaitable<Result<bool>> isLeader(Deadline deadline);

  // The API version requests use, negotiated first when that is still pending.
  boost::asio::awaitable<std::string> negotiatedVersion(Deadline deadline);

  // HEAD <prefix>/_ping, and GET when the engine does not take HEAD. `api_version` receives the
  // API-Version header of the answer that ended the ping (left empty without one).
  boost::asio::awaitable<Result<void>> ping(Deadline deadline, std::string* api_version = nullptr);

  // Closes idle connections; requests in flight are not touched and the client stays usable.
  void CloseIdleConnections();

 private:
  friend Result<std::unique_ptr<EngineClient>> NewEngineClient(
      const std::string& host, const std::optional<EngineTlsChoice>& tls);
  EngineClient() = default;

  // GET of the versioned `endpoint` ("/services", with a query if any), its body fed to `decoder`
  // as it arrives (negotiating the API version first when that is still pending); `read` counts
  // the body's bytes. Fails on a transport error, an error answer, a body larger than
  // maxAnswerBytes or a decode error; a body that ends early is left to the decoder's Finish.
  boost::asio::awaitable<Result<void>> getList(std::string_view endpoint, JsonListDecoder& decoder,
                                               Deadline deadline, std::uint64_t& read);

  // The API version requests use and `endpoint`'s path at it (with the path prefix), negotiating
  // the version first when that is still pending.
  boost::asio::awaitable<Result<std::pair<std::string, std::string>>> versionedPath(
      std::string_view endpoint, Deadline deadline);

  // GET of the versioned `endpoint`: its whole body, of at most 1 MiB, as JSON. An error answer
  // fails as for getList; `not_found` is set when it was a 404.
  boost::asio::awaitable<Result<std::string>> getObject(std::string_view endpoint,
                                                        Deadline deadline, bool* not_found);

  // getList with a decoder of its own: what the decoder's Finish gives.
  template <class Decoder>
  boost::asio::awaitable<decltype(std::declval<Decoder&>().Finish())> list(
      std::string_view endpoint, std::unique_ptr<Decoder> decoder, Deadline deadline);

  // The once-per-process API version negotiation; concurrent callers wait for its outcome.
  boost::asio::awaitable<Result<void>> negotiate(Deadline deadline);
  // Ends the negotiation with the engine's `version` (the oldest API before the version header
  // when empty), never above the client's own.
  void setNegotiatedVersion(std::string version);

  // apiVersion and versionNegotiated change once, under mu_, during the first service list;
  // `negotiating_` marks that one request is doing it and others wait for the version it sets.
  mutable std::mutex mu_;
  std::string api_version_ = "1.42";
  bool version_negotiated_ = false;
  bool negotiating_ = false;
  std::string node_id_;  // this engine's node in the swarm, once learned; under mu_
};

// Parses `host` and sets up the transport, without talking to the engine; with `tls`, every
// connection speaks TLS (its files are read here). Errors: "unable to parse docker host `%s`",
// "protocol not available", "unix socket path %q is too long", the URL parser's error for a
// malformed tcp:// host, and a TLS setting that cannot be used, after its source
// ("swarm_tls: key_file: ...").
Result<std::unique_ptr<EngineClient>> NewEngineClient(
    const std::string& host, const std::optional<EngineTlsChoice>& tls = std::nullopt);

// Creates the process-wide client for `host` and pings the engine. Runs at set-up on the calling
// thread, driving `ioc` itself until the ping is over (so nothing else may run `ioc` meanwhile);
// the ping may take 10 s to connect and 30 s more for the answers. On failure the process-wide
// client is left as it was.
// `tls` and the process environment choose TLS as ResolveEngineTls says.
Result<void> ConnectSwarm(boost::asio::io_context& ioc, const std::string& host,
                          std::uint64_t max_answer_bytes = kDefaultMaxAnswerBytes,
                          const config::EngineTls& tls = {});

// Closes the process-wide client's idle connections. Always succeeds.
Result<void> DisconnectSwarm();

// The process-wide client; nullptr until ConnectSwarm succeeds. Lives until the process ends.
EngineClient* engineClient();

// Version texts compared part by part ("1.9" < "1.10"); a part that is not a number counts as 0.
int CompareVersions(const std::string& a, const std::string& b);

// The non-empty elements joined with "/", then cleaned: empty and "." segments dropped, ".." taking
// away the segment before it (and dropped at the root), no trailing "/"; "" when every element is
// empty ("/engine/" + "/_ping" = "/engine/_ping"). Go's path.Join, which the Docker client uses.
std::string JoinPath(std::initializer_list<std::string_view> elements);

}  // namespace brannock::metrics
