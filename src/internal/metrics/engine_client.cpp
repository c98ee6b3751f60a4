/*
 * Speaks to the Docker Engine over HTTP and turns its answers into services, tasks, nodes, small
 * JSON objects or error texts in Docker's wording. NewEngineClient fixes the connection settings
 * from the host string; ConnectSwarm pings with that client and publishes it only on success, so
 * it must run before scrapes use engineClient(). A versioned request passes through versionedPath,
 * which first settles the API version, then Send, then CheckResponse or the decoding of the body.
 * List bodies are decoded chunk by chunk, object bodies are read whole. mu_ guards the version,
 * its two flags and the cached node ID, and is never held across a co_await.
 */
#include "internal/metrics/engine_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

#include "internal/metrics/service_list_decoder.h"
#include "internal/metrics/task_node_decoders.h"
#include "pkg/http/client.h"
#include "pkg/http/message.h"
#include "pkg/logger/log.h"
#include "pkg/units/quote.h"
#include "pkg/units/trim.h"
#include "pkg/utils/memory.h"

namespace brannock::metrics {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kUnixPathMax = 108;  // sizeof(sockaddr_un::sun_path) on Linux
// Bounds error bodies and the whole-body answers of getObject. A body that reaches the limit is
// treated as too large, since it cannot be told from one that was cut there.
constexpr std::size_t kErrorBodyLimit = 1024 * 1024;
// A list answer this large (about 50,000 services) leaves more memory behind than the allocator
// should keep for the next scrape.
constexpr std::uint64_t kLargeAnswerBytes = 64 << 20;
// Lower than the client's own 1.42, so setNegotiatedVersion does take it when the engine names no
// version.
constexpr std::string_view kFallbackVersion = "1.24";  // engines that predate the header
// The ping at set-up: connecting may take the transport's 10 s, the answers get 30 s more.
constexpr auto kConnectPingTime = std::chrono::seconds(40);
// How often requests waiting in negotiate look again, and so about the longest extra delay they
// see once the version is set.
constexpr auto kNegotiationPoll = std::chrono::milliseconds(10);

// Holder of the process-wide client. Deliberately never destroyed: scrapes on other threads may
// still use the client while the process exits.
std::unique_ptr<EngineClient>& Global() {
  // The language makes this initialization thread-safe, but assigning to the held pointer takes no
  // lock, so that belongs to set-up, before scrapes read it.
  static auto* holder = new std::unique_ptr<EngineClient>();
  return *holder;
}

// What an engine's error text and Content-Type are trimmed of: ASCII white space and the two
// Latin-1 blanks (units/trim.h).
std::string_view TrimSpace(std::string_view s) { return units::TrimAsciiLatin1Space(s); }

std::int64_t VersionPart(std::string_view part) {
  // strconv.Atoi: optional sign, decimal digits; anything else counts as 0 here.
  bool negative = false;
  // The sign is taken off by hand because std::from_chars does not accept a leading "+".
  if (!part.empty() && (part.front() == '+' || part.front() == '-')) {
    negative = part.front() == '-';
    part.remove_prefix(1);
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // Rejects trailing characters ("42-rc" gives 0) and a lone sign. The empty check is needed on
  // its own: for an empty part the end pointer equals the end of the input. An overflowing run of
  // digits is consumed whole, so it passes on to the range check below.
  if (part.empty() || end != part.data() + part.size()) return 0;
  // Saturates instead of giving 0, so a part such as "99999999999999999999" still compares above
  // ordinary numbers.
  if (ec == std::errc::result_out_of_range) {
    return negative ? std::numeric_limits<std::int64_t>::min()
                    : std::numeric_limits<std::int64_t>::max();
  }
  return negative ? -value : value;
}

// 3xx counts as success, so a redirect answer to a GET, which Send hands back, is not turned into
// an error by CheckResponse.
bool Succeeded(int status) { return status >= 200 && status < 400; }

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "GET" -> "Get": the operation word of a request failure text (http::FailureOp).
std::string GoOp(std::string_view method) { return http::FailureOp(method); }

// A request that got no usable answer. `connection_failed` marks the failures that end a ping
// at once instead of falling back from HEAD to GET.
struct RequestFailure {
  Error error;
  bool connection_failed = false;
};

std::string RequestURL(const EngineClient& client, const std::string& path) {
  return client.urlScheme + "://" + (client.protocol == "unix" ? "docker" : client.address) + path;
}

// Words a transport failure as Docker users know it and decides whether ping may still try GET.
// Malformed answers, denied permission, failed connections and TLS errors end the ping; canceled
// and other failures do not.
RequestFailure TransportFailure(const EngineClient& client, const http::ClientError& failure) {
  switch (failure.kind) {
    case http::FailureKind::kMalformedResponse:
      return {Error(failure.text +
                    ".\n* Are you trying to connect to a TLS-enabled daemon without TLS?"),
              true};
    case http::FailureKind::kPermissionDenied:
      return {Error("permission denied while trying to connect to the Docker daemon socket at " +
                    client.hostString + ": " + failure.text),
              true};
    case http::FailureKind::kCannotConnect: {
      std::string text = "Cannot connect to the Docker daemon at " + client.hostString +
                         ". Is the docker daemon running?";
      // Out of descriptors, the process cannot even open a socket: the daemon is not to blame,
      // and the system's cause must be seen beside the usual words.
      if (failure.text.find("too many open files") != std::string::npos) {
        text += " (" + failure.text + ")";
      }
      return {Error(std::move(text)), true};
    }
    case http::FailureKind::kTls:
      // The engine turned our client certificate down, or we sent none (Docker's own hint).
      if (failure.text.find("remote error: tls: bad certificate") != std::string::npos ||
          failure.text.find("remote error: tls: certificate required") != std::string::npos) {
        return {Error("the server probably has client authentication (--tlsverify) enabled; "
                      "check your TLS client certification settings: " +
                      failure.text),
                true};
      }
      return {Error("error during connect: " + failure.text), true};
    // The text is passed on without the "error during connect" prefix, unlike the kinds around it.
    case http::FailureKind::kCanceled:
      return {Error(failure.text), false};
    case http::FailureKind::kOther:
      break;
  }
  return {Error("error during connect: " + failure.text), false};
}

// Makes one exchange and returns the answer with its body unread; the caller has to close it. The
// client and path are held by reference, so both must outlive the awaited call.
net::awaitable<std::expected<http::ClientResponse, RequestFailure>> Send(
    const EngineClient& client, std::string_view method, const std::string& path,
    EngineClient::Deadline deadline) {
  http::ClientRequest request{
      .method = std::string(method),
      .url = RequestURL(client, path),
      .host = client.protocol == "unix" ? "docker" : client.address,
      .headers = {},
  };
  auto response = co_await client.transport->Send(std::move(request), deadline);
  if (!response) co_return std::unexpected(TransportFailure(client, response.error()));
  // Redirects are never followed; only a GET takes the redirect answer as the answer.
  if (method != "GET" && IsRedirect(response->status()) && !response->Header("Location").empty()) {
    // Copied before the answer is closed, so the error text does not depend on the answer
    // afterwards.
    const std::string location(response->Header("Location"));
    co_await response->Close();
    co_return std::unexpected(
        RequestFailure{Error("error during connect: " + GoOp(method) + " \"" + location +
                             "\": unexpected redirect in response")});
  }
  co_return std::move(*response);
}

// The error of an answer whose status is outside 200-399; success otherwise. Reads at most 1 MiB
// of the body.
net::awaitable<Result<void>> CheckResponse(http::ClientResponse& response, const std::string& url,
                                           const std::string& api_version) {
  // The answer is left open on every path here; closing it is the caller's part.
  const int status = response.status();
  if (Succeeded(status)) co_return Result<void>{};
  const std::string reason(http::ReasonPhrase(status));
  auto body = co_await response.ReadAll(kErrorBodyLimit);
  if (!body) co_return std::unexpected(body.error());
  // Checked before parsing, because a body cut at the limit would otherwise be reported as broken
  // JSON and hide the real status.
  if (body->size() >= kErrorBodyLimit) {
    co_return Fail("request returned " + reason + " with a message (> " +
                   std::to_string(kErrorBodyLimit) + " bytes) for API route and version " + url +
                   ", check if the server supports the requested API version");
  }
  if (body->empty()) {
    co_return Fail("request returned " + reason + " for API route and version " + url +
                   ", check if the server supports the requested API version");
  }
  std::string message;
  // Both conditions must hold for JSON: the type must match exactly, so "application/json;
  // charset=utf-8" takes the plain text branch, and the version must be above 1.23, so 1.24
  // qualifies. Otherwise the trimmed body itself is the message.
  if (TrimSpace(response.Header("Content-Type")) == "application/json" &&
      CompareVersions(api_version, "1.23") > 0) {
    boost::system::error_code ec;
    const boost::json::value value = boost::json::parse(*body, ec);
    if (ec) co_return Fail("Error reading JSON: " + ec.message());
    // JSON null is let through, like an object with a null or absent "message"; the message then
    // stays empty and the error ends after "daemon: ".
    if (!value.is_null() && !value.is_object()) {
      co_return Fail("Error reading JSON: json: cannot unmarshal " +
                     std::string(boost::json::to_string(value.kind())) +
                     " into error response of type object");
    }
    if (value.is_object()) {
      if (const auto* member = value.as_object().if_contains("message");
          member != nullptr && !member->is_null()) {
        if (!member->is_string()) {
          co_return Fail("Error reading JSON: json: cannot unmarshal " +
                         std::string(boost::json::to_string(member->kind())) +
                         " into field message of type string");
        }
        message = TrimSpace(member->as_string());
      }
    }
  } else {
    message = TrimSpace(*body);
  }
  co_return Fail("Error response from daemon: " + message);
}

}  // namespace

// Defined here because the header only forward-declares http::Client, and destroying the
// unique_ptr to it needs the complete type.
EngineClient::~EngineClient() = default;

// Returns a copy made under the lock, so a caller's text stays the same if negotiation changes the
// member meanwhile.
std::string EngineClient::apiVersion() const {
  std::lock_guard lock(mu_);
  return api_version_;
}

bool EngineClient::versionNegotiated() const {
  std::lock_guard lock(mu_);
  return version_negotiated_;
}

void EngineClient::CloseIdleConnections() { transport->CloseIdleConnections(); }

net::awaitable<Result<void>> EngineClient::ping(Deadline deadline, std::string* api_version) {
  const std::string path = JoinPath({pathPrefix, "/_ping"});
  const std::string url = RequestURL(*this, path);
  // Takes mu_ for a moment, so nobody may call ping while holding that lock; std::mutex is not
  // recursive.
  const std::string version = apiVersion();
  auto evaluate = [&](http::ClientResponse& response) -> net::awaitable<Result<void>> {
    // Read before the status is checked, so an answer of 500 fails the ping but still tells
    // negotiate the engine's version.
    if (api_version != nullptr) *api_version = std::string(response.Header("API-Version"));
    auto checked = co_await CheckResponse(response, url, version);
    co_await response.Close();
    co_return checked;
  };

  auto head = co_await Send(*this, "HEAD", path, deadline);
  if (head) {
    // 200 and 500 are taken as final. Any other status, such as 404 or 405, leads to the GET
    // below, whose answer then decides.
    if (head->status() == 200 || head->status() == 500) co_return co_await evaluate(*head);
    co_await head->Close();
  } else if (head.error().connection_failed) {
    // A second request would meet the same connection problem, so the first error is returned at
    // once.
    co_return std::unexpected(head.error().error);
  }
  // The engine did not take HEAD (an old engine, or a proxy in front of it): ask again with GET.
  auto get = co_await Send(*this, "GET", path, deadline);
  if (!get) co_return std::unexpected(get.error().error);
  co_return co_await evaluate(*get);
}

void EngineClient::setNegotiatedVersion(std::string version) {
  if (version.empty()) version = kFallbackVersion;
  std::lock_guard lock(mu_);
  // The version can only go down: an engine at 1.47 leaves 1.42 in place, one at 1.40 sets 1.40,
  // and an empty text sets 1.24. The flags change under the same lock, so whoever sees
  // version_negotiated_ also sees the final version.
  if (CompareVersions(version, api_version_) < 0) api_version_ = std::move(version);
  version_negotiated_ = true;
  negotiating_ = false;
}

// Lets the first caller ping for the version while the others poll for the result, each until its
// own deadline.
net::awaitable<Result<void>> EngineClient::negotiate(Deadline deadline) {
  bool lead = false;
  {
    // Test and claim happen under one lock, so a single caller takes the lead. The block ends
    // before the ping because ping locks mu_ itself. When the version is already final, lead stays
    // false and the loop below returns on its first pass.
    std::lock_guard lock(mu_);
    if (!version_negotiated_ && !negotiating_) lead = negotiating_ = true;
  }
  if (lead) {
    // The ping's own failure does not matter: without an answer the version falls back.
    std::string version;
    try {
      (void)co_await ping(deadline, &version);
    } catch (...) {
      // Without this, negotiating_ would stay set after an exception and later callers would wait
      // for a leader that is gone.
      setNegotiatedVersion({});
      throw;
    }
    setNegotiatedVersion(version);
    co_return Result<void>{};
  }
  // Another request negotiates right now; wait for its outcome (rare: overlapping first scrapes).
  net::steady_timer timer(co_await net::this_coro::executor);
  for (;;) {
    // Looked at before the deadline, so a version that is ready counts even for a caller whose
    // time has just run out.
    if (versionNegotiated()) co_return Result<void>{};
    if (Clock::now() >= deadline) co_return Fail("context deadline exceeded");
    timer.expires_after(kNegotiationPoll);
    // as_tuple makes a canceled wait come back as a value instead of an exception; the loop then
    // checks the state again.
    co_await timer.async_wait(net::as_tuple(net::use_awaitable));
  }
}

net::awaitable<Result<std::pair<std::string, std::string>>> EngineClient::versionedPath(
    std::string_view endpoint, Deadline deadline) {
  if (negotiationEnabled) {
    if (auto negotiated = co_await negotiate(deadline); !negotiated) {
      co_return std::unexpected(negotiated.error());
    }
  }
  // Read only after the negotiation, which may have lowered it. Returned along with the path
  // because CheckResponse chooses the error format by it.
  std::string version = apiVersion();
  // A leading "v" is dropped so that it is not doubled. With the prefix "/engine", version "1.42"
  // and "/services" the result is "/engine/v1.42/services"; a query stays attached to the last
  // segment.
  std::string path = JoinPath(
      {pathPrefix, "/v" + (version.starts_with('v') ? version.substr(1) : version), endpoint});
  co_return std::pair{std::move(version), std::move(path)};
}

net::awaitable<Result<void>> EngineClient::getList(std::string_view endpoint,
                                                   JsonListDecoder& decoder, Deadline deadline,
                                                   std::uint64_t& read) {
  auto versioned = co_await versionedPath(endpoint, deadline);
  if (!versioned) co_return std::unexpected(versioned.error());
  const auto& [version, path] = *versioned;

  auto response = co_await Send(*this, "GET", path, deadline);
  if (!response) co_return std::unexpected(response.error().error);
  if (!Succeeded(response->status())) {
    // Named, not temporaries: g++ 12 mishandles temporaries that live across a co_await.
    const std::string url = RequestURL(*this, path);
    auto checked = co_await CheckResponse(*response, url, version);
    co_await response->Close();
    // There is always an error to take here: CheckResponse succeeds only for the statuses that
    // Succeeded has just ruled out.
    co_return std::unexpected(checked.error());
  }

  std::vector<char> chunk(64 * 1024);
  Result<void> outcome;
  read = 0;
  // Ends at the first error or as soon as the decoder reports Done, so anything the engine sends
  // after that is not read.
  while (outcome && !decoder.Done()) {
    auto got = co_await response->ReadSome(chunk);
    if (!got) {
      outcome = std::unexpected(got.error());
    } else if (*got == 0) {
      // Not an error at this point: list calls the decoder's Finish after a successful getList.
      break;  // the end of the body: Finish tells whether the value was complete
    } else if ((read += *got) > maxAnswerBytes) {
      // The count includes the chunk just read, and that chunk is not decoded. With a limit of
      // 100000, chunks of 65536 and 34464 bytes still pass; one byte more fails.
      outcome = Fail(fmt::format("the engine's answer is larger than max_engine_answer ({} bytes)",
                                 maxAnswerBytes));
    } else {
      outcome = decoder.Write(std::string_view(chunk.data(), *got));
      // Decoding a hostile answer can take the CPU for long between two reads: the deadline
      // holds for it too.
      if (outcome && Clock::now() >= deadline) outcome = Fail("context deadline exceeded");
    }
  }
  // Reached after success and failure alike, so the answer is closed once on either way out.
  co_await response->Close();
  co_return outcome;
}

// Owns the decoder for the whole request, since getList only borrows its stream across the awaits.
// The result type is whatever the decoder's Finish returns, which lets one body serve services,
// tasks and nodes.
template <class Decoder>
net::awaitable<decltype(std::declval<Decoder&>().Finish())> EngineClient::list(
    std::string_view endpoint, std::unique_ptr<Decoder> decoder, Deadline deadline) {
  std::uint64_t read = 0;
  auto listed = co_await getList(endpoint, decoder->stream(), deadline, read);
  if (!listed) {
    // What a failed answer decoded never reaches a gather, which would give a large one's memory
    // back to the system: do it here for it.
    decoder.reset();
    // The decoder is freed first, so that its memory is among what can be given back. `read` is
    // still 0 when the request failed before any body arrived, and nothing is released then.
    if (read >= kLargeAnswerBytes) utils::ReleaseFreeMemory();
    co_return std::unexpected(listed.error());
  }
  co_return decoder->Finish();
}

net::awaitable<Result<std::vector<SwarmService>>> EngineClient::listServices(
    Deadline deadline, const ServiceSchema* schema, bool status) {
  auto decoder = schema != nullptr ? std::make_unique<ServiceListDecoder>(*schema)
                                   : std::make_unique<ServiceListDecoder>();
  co_return co_await list(status ? "/services?status=true" : "/services", std::move(decoder),
                          deadline);
}

net::awaitable<Result<void>> EngineClient::streamTasks(Deadline deadline, const TaskSchema& schema,
                                                       std::function<void(SwarmTask&)> fold) {
  co_return co_await list("/tasks", std::make_unique<TaskStream>(schema, std::move(fold)),
                          deadline);
}

net::awaitable<Result<void>> EngineClient::streamNodes(Deadline deadline,
                                                       std::function<void(SwarmNode&)> fold) {
  co_return co_await list("/nodes", std::make_unique<NodeStream>(std::move(fold)), deadline);
}

net::awaitable<Result<std::string>> EngineClient::getObject(std::string_view endpoint,
                                                            Deadline deadline, bool* not_found) {
  auto versioned = co_await versionedPath(endpoint, deadline);
  if (!versioned) co_return std::unexpected(versioned.error());
  const auto& [version, path] = *versioned;
  auto response = co_await Send(*this, "GET", path, deadline);
  if (!response) co_return std::unexpected(response.error().error);
  // Set before the status becomes an error text, from which a 404 could no longer be told apart.
  // It stays untouched when no answer came at all, so callers must initialize it.
  if (not_found != nullptr) *not_found = response->status() == 404;
  const std::string url = RequestURL(*this, path);
  auto checked = co_await CheckResponse(*response, url, version);
  if (!checked) {
    co_await response->Close();
    co_return std::unexpected(checked.error());
  }
  auto body = co_await response->ReadAll(kErrorBodyLimit);
  co_await response->Close();
  if (!body) co_return std::unexpected(body.error());
  // This limit is fixed at 1 MiB and does not follow maxAnswerBytes.
  if (body->size() >= kErrorBodyLimit) {
    co_return Fail(fmt::format("the engine's answer is larger than max_engine_answer ({} bytes)",
                               kErrorBodyLimit));
  }
  co_return std::move(*body);
}

namespace {

// The member at `path` of a JSON value; null when any step is missing or not an object.
const boost::json::value* MemberAt(const boost::json::value& root,
                                   std::initializer_list<std::string_view> path) {
  // The result points into `root` and is valid only while that value lives unchanged. It may be a
  // JSON null, so callers check the type as well.
  const boost::json::value* at = &root;
  for (const std::string_view key : path) {
    if (!at->is_object()) return nullptr;
    at = at->as_object().if_contains(key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

Result<boost::json::value> ParseObject(const std::string& text) {
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(text, ec);
  if (ec) return Fail("Error reading JSON: " + ec.message());
  if (!value.is_object()) return Fail("Error reading JSON: json: not an object");
  return value;
}

// A node ID as the engine makes them: letters and digits.
bool IsNodeID(std::string_view id) {
  // Limits the ID to 1 to 64 plain characters, so that in "/nodes/" + id it is exactly one path
  // segment, which JoinPath's cleaning cannot alter.
  return !id.empty() && id.size() <= 64 && std::ranges::all_of(id, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

}  // namespace

net::awaitable<Result<bool>> EngineClient::isLeader(Deadline deadline) {
  // At most two rounds run, since only the first may continue. If a cached "abc" gets a 404, it is
  // cleared, /info supplies "def" and "/nodes/def" is asked; a second 404 is returned as the
  // error.
  for (int attempt = 0;; ++attempt) {
    std::string id;
    {
      std::lock_guard lock(mu_);
      // Copied out so the lock is released before the requests below; other callers may change the
      // member meanwhile.
      id = node_id_;
    }
    if (id.empty()) {
      auto info = co_await getObject("/info", deadline, nullptr);
      if (!info) co_return std::unexpected(info.error());
      auto root = ParseObject(*info);
      if (!root) co_return std::unexpected(root.error());
      const auto member = MemberAt(*root, {"Swarm", "NodeID"});
      if (member != nullptr && member->is_string()) id = member->as_string();
      // Covers a missing member, one that is not a string and an empty string alike.
      if (id.empty()) co_return Fail("This engine is not part of a swarm");
      if (!IsNodeID(id)) co_return Fail("Error reading JSON: a node ID of other characters");
      std::lock_guard lock(mu_);
      node_id_ = id;
    }
    bool not_found = false;
    auto node = co_await getObject("/nodes/" + id, deadline, &not_found);
    if (!node && not_found && attempt == 0) {
      std::lock_guard lock(mu_);
      // Cleared only if it is still the ID that failed; another call may already have stored a
      // newer one.
      if (node_id_ == id) node_id_.clear();
      continue;
    }
    if (!node) co_return std::unexpected(node.error());
    auto root = ParseObject(*node);
    if (!root) co_return std::unexpected(root.error());
    const auto leader = MemberAt(*root, {"ManagerStatus", "Leader"});
    // A missing or non-boolean Leader counts as false, not as an error.
    co_return leader != nullptr && leader->is_bool() && leader->as_bool();
  }
}

net::awaitable<std::string> EngineClient::negotiatedVersion(Deadline deadline) {
  // A failed negotiation, such as a wait past the deadline, is ignored: the caller then gets the
  // version as it stands.
  if (negotiationEnabled) (void)co_await negotiate(deadline);
  co_return apiVersion();
}

Result<std::unique_ptr<EngineClient>> NewEngineClient(const std::string& host,
                                                      const std::optional<EngineTlsChoice>& tls) {
  const auto separator = host.find("://");
  if (separator == std::string::npos) return Fail("unable to parse docker host `" + host + "`");
  // Plain new, because the constructor is private: this function is a friend, std::make_unique is
  // not.
  std::unique_ptr<EngineClient> client(new EngineClient());
  client->hostString = host;
  client->protocol = host.substr(0, separator);
  client->address = host.substr(separator + 3);
  if (client->protocol == "tcp") {
    const std::string text = "tcp://" + client->address;
    auto url = boost::urls::parse_uri(text);
    if (!url) return Fail("parse \"" + text + "\": " + url.error().message());
    client->address = std::string(url->encoded_host_and_port());
    client->pathPrefix = std::string(url->encoded_path());
  }

  http::ClientOptions options;
  if (client->protocol == "unix") {
    if (client->address.size() > kUnixPathMax) {
      return Fail("unix socket path " + units::Quote(client->address) + " is too long");
    }
    // Local traffic: no compression, no proxy.
    options.unix_socket = client->address;
  } else if (client->protocol == "npipe") {
    return Fail("protocol not available");
  } else {
    options.compression = true;
    options.proxy_from_environment = true;
    // Only reached for hosts that are neither unix nor npipe, so a TLS choice has no effect on a
    // local socket.
    if (tls) {
      auto context = http::TlsClientContext::New(tls->options);
      if (!context) return Fail(tls->source + ": " + context.error().message());
      options.tls = std::move(*context);
      client->urlScheme = "https";
    }
  }
  // Made last, once the options are complete. Each earlier return drops the half-built client, so
  // callers never receive one without a transport.
  client->transport = std::make_unique<http::Client>(std::move(options));
  return client;
}

Result<void> ConnectSwarm(net::io_context& ioc, const std::string& host,
                          std::uint64_t max_answer_bytes, const config::EngineTls& tls) {
  auto choice = ResolveEngineTls(host, tls, ProcessEnvironment);
  if (!choice) return std::unexpected(choice.error());
  // Two levels: the Result says whether the settings could be used, the optional inside it whether
  // TLS is wanted at all.
  if (*choice) {
    // Which settings apply matters most when they come from the environment: say so.
    BLOG_INFO("TLS to the engine, from {}", (*choice)->source);
    if ((*choice)->options.insecure_skip_verify) {
      BLOG_WARN("swarm_tls: insecure_skip_verify is on: the engine's certificate is not checked");
    }
  }
  auto client = NewEngineClient(host, *choice);
  if (!client) return std::unexpected(client.error());
  (*client)->maxAnswerBytes = max_answer_bytes;

  const auto deadline = Clock::now() + kConnectPingTime;
  // Starts as a failure, so only a ping that ran to its end can turn it into success.
  Result<void> outcome = Fail("ping did not complete");
  bool finished = false;
  // The lambda is passed uncalled so that co_spawn keeps it, and the captures the coroutine reads
  // through it, alive until the end. The captured locals last because the loop below does not
  // leave before `finished` is set.
  net::co_spawn(
      ioc, [&]() -> net::awaitable<void> { outcome = co_await (*client)->ping(deadline); },
      [&](std::exception_ptr fault) {
        if (fault) {
          try {
            std::rethrow_exception(fault);
          } catch (const std::exception& e) {
            outcome = Fail(e.what());
          }
        }
        finished = true;
      });
  // Nothing else runs the io_context during set-up: drive it here until the ping is over.
  while (!finished) {
    // An io_context that ran out of work counts as stopped, and run_one would then return at once
    // without running anything.
    if (ioc.stopped()) ioc.restart();
    ioc.run_one();
  }
  // Leaves the context ready for its next run, which would otherwise return immediately.
  if (ioc.stopped()) ioc.restart();
  if (!outcome) return outcome;
  Global() = std::move(*client);
  return {};
}

Result<void> DisconnectSwarm() {
  // Without a connected client there is nothing to close, and that is not an error.
  if (EngineClient* client = engineClient()) client->CloseIdleConnections();
  return {};
}

EngineClient* engineClient() { return Global().get(); }

// Compares numerically, with missing parts as 0: "1.9" against "1.10" gives -1 at the second part,
// and "1.2" equals "1.2.0". A leading "v" makes the first part 0, so versions should come without
// it.
int CompareVersions(const std::string& a, const std::string& b) {
  if (a == b) return 0;
  std::string_view x = a, y = b;
  while (!x.empty() || !y.empty()) {
    // Cuts the first part off the view and returns its number. Each call shortens a non-empty
    // view, so the loop ends; an exhausted one keeps giving 0 while the longer text is read.
    auto take = [](std::string_view& s) {
      const auto dot = s.find('.');
      const std::string_view part = s.substr(0, dot);
      s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
      return VersionPart(part);
    };
    const std::int64_t p = take(x), q = take(y);
    if (p != q) return p < q ? -1 : 1;
  }
  return 0;
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view element : elements) {
    if (element.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += element;
  }
  if (joined.empty()) return "";
  // Clean: drop empty and "." segments, let ".." remove the segment before it.
  const bool rooted = joined.front() == '/';
  // These are views into `joined`, which must not change until the result is put together.
  std::vector<std::string_view> segments;
  std::string_view rest = joined;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // At the root there is nothing to remove, so "/../b" becomes "/b". A relative path keeps
      // what it cannot resolve: in "a/../../b" the first ".." removes "a", the second is kept, and
      // the result is "../b".
      if (!segments.empty() && segments.back() != "..") {
        segments.pop_back();
      } else if (!rooted) {
        segments.push_back(segment);
      }
      continue;
    }
    segments.push_back(segment);
  }
  std::string cleaned = rooted ? "/" : "";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) cleaned += '/';
    cleaned += segments[i];
  }
  // Only a relative path can end up empty here, as "a/.." does, and it becomes "."; a rooted one
  // keeps at least "/".
  return cleaned.empty() ? "." : cleaned;
}

}  // namespace brannock::metrics
