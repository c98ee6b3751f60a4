// Decode the engine's service list (GET /services) of 10, 1,000 and 10,000 services, fed in
// 64 KiB pieces as the engine client reads them, beside the bare Boost.JSON parser with a handler
// that does nothing: the fastest any decoder built on that parser can be.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "internal/metrics/service_list_decoder.h"

namespace brannock::metrics {
namespace {

namespace json = boost::json;

// Both decoding benchmarks step through the body by this amount, so their times compare like with
// like. At about 1.7 KB a service, the 10-service list fits in one piece, while 1,000 services
// take roughly 26, with values cut wherever a piece happens to end.
constexpr std::size_t kPiece = 64 * 1024;

// The number of names matters beyond this table: Write makes one network id per stack and picks it
// with the same modulo.
constexpr std::string_view kStacks[] = {"shop",  "billing", "search",    "auth",
                                        "media", "ops",     "analytics", "mail"};
constexpr std::string_view kRoles[] = {"web",     "api",     "worker",    "cron",     "gateway",
                                       "cache",   "indexer", "notifier",  "exporter", "frontend",
                                       "backend", "queue",   "scheduler", "proxy"};

// A service list as `docker stack deploy` leaves it in a swarm, in the engine's compact JSON:
// about 1.7 KB a service. The same bytes for the same count, every run.
class ServiceListWriter {
 public:
  // The shared ids are drawn before any service, so the services of a stack name the same network.
  // The generator runs on between calls, so only the first Write of a fresh writer gives the
  // repeatable bytes. A count of 0 gives an empty array.
  std::string Write(int count) {
    std::string networks[std::size(kStacks)];
    for (auto& id : networks) id = Id();
    const std::string ingress = Id();
    std::string out = "[";
    for (int i = 0; i < count; ++i) {
      if (i > 0) out += ',';
      Service(out, i, networks[static_cast<std::size_t>(i) % std::size(kStacks)], ingress);
    }
    out += "]\n";
    return out;
  }

 private:
  // Both ends are inclusive. Each call advances the one shared generator, so adding or dropping a
  // draw anywhere changes the values drawn after it.
  int Between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  std::string Id() {
    static constexpr std::string_view kAlnum = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string id(25, ' ');
    for (char& c : id) c = kAlnum[static_cast<std::size_t>(Between(0, 35))];
    return id;
  }

  // Days stop at 28 so that the date exists in every month. The fraction is padded to nine digits:
  // a draw of 42 becomes ".000000042".
  std::string Stamp() {
    return fmt::format("2025-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", Between(1, 12), Between(1, 28),
                       Between(0, 23), Between(0, 59), Between(0, 59), Between(0, 999999999));
  }

  std::string UpdatePolicy() {
    return fmt::format(
        R"({{"Parallelism":{},"FailureAction":"{}","Monitor":5000000000,"MaxFailureRatio":0,)"
        R"("Order":"{}"}})",
        Between(1, 2), Between(0, 1) ? "pause" : "rollback",
        Between(0, 1) ? "stop-first" : "start-first");
  }

  // Appends one object and no separator; the commas are Write's job.
  void Service(std::string& out, int i, std::string_view network, std::string_view ingress) {
    const auto index = static_cast<std::size_t>(i);
    const std::string_view stack = kStacks[index % std::size(kStacks)];
    // The role moves on once per full round of stacks, so the pairs repeat only after 8 * 14 = 112
    // services. For i = 9 the stack is 9 % 8 = 1, "billing", and the role 9 / 8 = 1, "api", giving
    // the name "billing_api-9"; the index at the end keeps names unique.
    const std::string_view role = kRoles[(index / std::size(kStacks)) % std::size(kRoles)];
    const std::string repo = fmt::format("reg.example.io/{}/{}", stack, role);
    const std::string tag = fmt::format("{}.{}.{}", Between(1, 3), Between(0, 30), Between(0, 9));
    std::string digest;  // 64 hex digits that look like a sha256
    // Each 64-bit draw prints as 16 digits, zero-padded so that the digest keeps its length when a
    // draw is small.
    for (int word = 0; word < 4; ++word) digest += fmt::format("{:016x}", random_());
    // One port per service: 10,000 services end at 29999. Past 45,536 services the number would
    // exceed 65535.
    const int port = 20000 + i;
    std::string mode;
    // Of 20 equally likely draws, two give a global service, one a job and the other 17 a
    // replicated service, whose replica count may be 0. The first two texts are used as they
    // stand, so their braces are single; the one passed to fmt::format has to double them.
    switch (Between(0, 19)) {
      case 0:
      case 1:
        mode = R"({"Global":{}})";
        break;
      case 2:
        mode = R"({"ReplicatedJob":{"MaxConcurrent":1,"TotalCompletions":1}})";
        break;
      default:
        mode = fmt::format(R"({{"Replicated":{{"Replicas":{}}}}})",
                           std::array{0, 1, 2, 3, 5, 12}[static_cast<std::size_t>(Between(0, 5))]);
    }
    // Built once because it goes into the object twice, under Spec and under Endpoint, and both
    // must show the same port.
    const std::string endpoint_spec = fmt::format(
        R"({{"Mode":"vip","Ports":[{{"Protocol":"tcp","TargetPort":8080,"PublishedPort":{},)"
        R"("PublishMode":"ingress"}}]}})",
        port);
    const std::string created = Stamp();
    std::string update_status;
    // About one service in eight has this member. Its text brings its own leading comma, so
    // leaving it empty still yields valid JSON.
    if (Between(0, 7) == 0) {
      update_status = fmt::format(
          R"(,"UpdateStatus":{{"State":"completed","StartedAt":"{}","CompletedAt":"{}",)"
          R"("Message":"update completed"}})",
          Stamp(), Stamp());
    }
    fmt::format_to(
        std::back_inserter(out),
        R"({{"ID":"{id}","Version":{{"Index":{version}}},"CreatedAt":"{created}",)"
        R"("UpdatedAt":"{created}","Spec":{{"Name":"{stack}_{role}-{i}","Labels":{{)"
        R"("com.docker.stack.image":"{repo}:{tag}","com.docker.stack.namespace":"{stack}"}},)"
        R"("TaskTemplate":{{"ContainerSpec":{{"Image":"{repo}:{tag}@sha256:{digest}",)"
        R"("Labels":{{"com.docker.stack.namespace":"{stack}"}},"Env":["LOG_LEVEL=info",)"
        R"("PORT=8080"],"Mounts":[{{"Type":"volume","Source":"{stack}_{role}-data",)"
        R"("Target":"/var/lib/{role}"}}],"Init":false,"StopGracePeriod":10000000000,)"
        R"("DNSConfig":{{}},"Isolation":"default"}},"Resources":{{"Limits":{{)"
        R"("NanoCPUs":500000000,"MemoryBytes":268435456}},"Reservations":{{)"
        R"("NanoCPUs":100000000,"MemoryBytes":67108864}}}},"RestartPolicy":{{)"
        R"("Condition":"on-failure","Delay":5000000000,"MaxAttempts":3}},"Placement":{{)"
        R"("Constraints":["node.role == worker","node.labels.zone == eu-{zone}"],)"
        R"("Platforms":[{{"Architecture":"amd64","OS":"linux"}}]}},"Networks":[{{)"
        R"("Target":"{network}","Aliases":["{role}"]}}],"ForceUpdate":0,"Runtime":"container"}},)"
        R"("Mode":{mode},"UpdateConfig":{update},"RollbackConfig":{rollback},)"
        R"("EndpointSpec":{endpoint}}},"Endpoint":{{"Spec":{endpoint},"VirtualIPs":[{{)"
        R"("NetworkID":"{ingress}","Addr":"10.0.{net_hi}.{net_lo}/16"}}]}}{update_status}}})",
        fmt::arg("id", Id()), fmt::arg("version", Between(100, 99999)),
        fmt::arg("created", created), fmt::arg("stack", stack), fmt::arg("role", role),
        fmt::arg("i", i), fmt::arg("repo", repo), fmt::arg("tag", tag), fmt::arg("digest", digest),
        fmt::arg("zone", i % 3), fmt::arg("network", network), fmt::arg("mode", mode),
        fmt::arg("update", UpdatePolicy()), fmt::arg("rollback", UpdatePolicy()),
        fmt::arg("endpoint", endpoint_spec), fmt::arg("ingress", ingress),
        fmt::arg("net_hi", i / 250), fmt::arg("net_lo", i % 250 + 2),
        fmt::arg("update_status", update_status));
  }

  // The fixed seed makes every new writer start the same sequence.
  std::mt19937_64 random_{1};
};

const std::string& ServiceList(int count) {
  static std::string lists[3];
  // A slot stands for a range of counts, and the first count asked for in a range fills it. Each
  // range must therefore be used with a single count, as 10, 1,000 and 10,000 are; another size
  // needs a slot of its own.
  std::string& list = lists[count <= 10 ? 0 : count <= 1000 ? 1 : 2];
  if (list.empty()) list = ServiceListWriter().Write(count);
  return list;
}

void BM_Decode(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::string_view body = ServiceList(count);
  for (auto _ : state) {
    // A decoder serves one document, so its construction is part of the time measured.
    ServiceListDecoder decoder;
    for (std::size_t at = 0; at < body.size() && !decoder.Done(); at += kPiece) {
      if (!decoder.Write(body.substr(at, kPiece))) state.SkipWithError("decode failed");
    }
    auto services = decoder.Finish();
    // The count is compared too, so a decoder that succeeds but loses services cannot report a
    // time as if it had done the work.
    if (!services || services->size() != static_cast<std::size_t>(count)) {
      state.SkipWithError("wrong service list");
    }
    benchmark::DoNotOptimize(services);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["bytes_per_service"] = static_cast<double>(body.size()) / count;
}
BENCHMARK(BM_Decode)->Arg(10)->Arg(1000)->Arg(10000);

// Accepts every event and keeps nothing.
struct NoOpHandler {
  // basic_parser reads these four limits from its handler; the largest value keeps them from ever
  // stopping a parse.
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();
  using ec = boost::system::error_code;

  bool on_document_begin(ec&) { return true; }
  bool on_document_end(ec&) { return true; }
  bool on_array_begin(ec&) { return true; }
  bool on_array_end(std::size_t, ec&) { return true; }
  bool on_object_begin(ec&) { return true; }
  bool on_object_end(std::size_t, ec&) { return true; }
  // The _part events carry a token's earlier fragments, as when a string spans two pieces; the
  // plain event brings the last one. Returning true tells the parser to go on.
  bool on_string_part(json::string_view, std::size_t, ec&) { return true; }
  bool on_string(json::string_view, std::size_t, ec&) { return true; }
  bool on_key_part(json::string_view, std::size_t, ec&) { return true; }
  bool on_key(json::string_view, std::size_t, ec&) { return true; }
  bool on_number_part(json::string_view, ec&) { return true; }
  bool on_int64(std::int64_t, json::string_view, ec&) { return true; }
  bool on_uint64(std::uint64_t, json::string_view, ec&) { return true; }
  bool on_double(double, json::string_view, ec&) { return true; }
  bool on_bool(bool, ec&) { return true; }
  bool on_null(ec&) { return true; }
  bool on_comment_part(json::string_view, ec&) { return true; }
  bool on_comment(json::string_view, ec&) { return true; }
};

// The floor: the same bytes through basic_parser with the no-op handler, with the options
// that make it fastest (no UTF-8 validation).
void BM_NoOpParser(benchmark::State& state) {
  const std::string_view body = ServiceList(static_cast<int>(state.range(0)));
  json::parse_options options;
  options.allow_invalid_utf8 = true;
  for (auto _ : state) {
    json::basic_parser<NoOpHandler> parser(options);
    boost::system::error_code ec;
    for (std::size_t at = 0; at < body.size() && !parser.done(); at += kPiece) {
      const std::string_view piece = body.substr(at, kPiece);
      // The leading true says that more input may follow, so a value cut off at the end of a piece
      // is suspended until the next call instead of being an error.
      parser.write_some(true, piece.data(), piece.size(), ec);
      if (ec) state.SkipWithError("parse failed");
    }
    if (!parser.done()) state.SkipWithError("incomplete");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
// The counts match those of BM_Decode, so each row here is the floor for the row there with the
// same bytes.
BENCHMARK(BM_NoOpParser)->Arg(10)->Arg(1000)->Arg(10000);

}  // namespace
}  // namespace brannock::metrics

BENCHMARK_MAIN();
