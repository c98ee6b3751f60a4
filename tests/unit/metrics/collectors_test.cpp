#include "internal/metrics/collectors.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fake_engine.h"
#include "internal/metrics/engine_client.h"
#include "internal/metrics/failure_reason.h"
#include "internal/metrics/scrape_replica_host.h"
#include "internal/metrics/service_slots.h"
#include "run_awaitable.h"

namespace brannock::metrics {
namespace {

using brannock::testing::FakeEngine;
using brannock::testing::HttpReply;
using brannock::testing::SeenRequest;
using Lines = std::set<std::string>;

const std::vector<std::string> kAll = {"service_status", "service_update", "service_meta", "tasks",
                                       "task_failures",  "nodes",          "exporter"};

// The engine's answer to a list call when the managers have lost quorum, as a real one gives it.
constexpr std::string_view kNoLeader =
    R"({"message":"rpc error: code = Unknown desc = The swarm does not have a leader. It's )"
    R"(possible that too few managers are online. Make sure more than half of the managers are )"
    R"(online."})";

std::vector<std::string_view> Names(const ParsedCollectors& parsed) {
  std::vector<std::string_view> names;
  for (const CollectorEntry* entry : parsed.enabled) names.push_back(entry->name);
  return names;
}

TEST(CollectorsTest, NamesEnableCollectorsAndUnknownOnesAreReturned) {
  const std::vector<std::string> names = {"nodes", "Tasks", "nodes", "", "exporter", "bogus"};
  const ParsedCollectors parsed = ParseCollectors(names);
  EXPECT_EQ(Names(parsed), (std::vector<std::string_view>{"nodes", "exporter"}));
  EXPECT_EQ(parsed.unknown, (std::vector<std::string>{"Tasks", "", "bogus"}));
  EXPECT_TRUE(ParseCollectors({}).enabled.empty());
  EXPECT_EQ(Names(ParseCollectors(kAll)).size(), CollectorTable().size());
}

// Sanitised as kube-state-metrics does; conflicts resolved in sorted key order, whatever the
// order of the list.
TEST(CollectorsTest, ServiceLabelNames) {
  const std::vector<std::string> keys = {"com.example.team",
                                         "com.docker.stack.namespace",
                                         "com_example_team",
                                         "",
                                         "com.example.team",
                                         "com-example-team",
                                         "2fa",
                                         "ünïcode",
                                         "a\xff"};
  const std::vector<LabelName> expected = {
      {"2fa", "label_2fa"},
      {"a\xff", "label_a_"},
      {"com-example-team", "label_com_example_team"},
      {"com.docker.stack.namespace", "label_com_docker_stack_namespace"},
      {"com.example.team", "label_com_example_team_conflict1"},
      {"com_example_team", "label_com_example_team_conflict2"},
      {"ünïcode", "label__n_code"},
  };
  EXPECT_EQ(ServiceLabelNames(keys), expected);
  std::vector<std::string> reversed(keys.rbegin(), keys.rend());
  EXPECT_EQ(ServiceLabelNames(reversed), expected);
}

std::string ReadSample(const std::string& name) {
  std::ifstream in(std::string(BRANNOCK_ENGINE_SAMPLES) + "/" + name);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One sample as text: name{label="value",...} value, labels in descriptor order, and its type
// when it is not a gauge.
std::string Text(const prom::Metric& m) {
  std::string out = m.desc->fq_name + "{";
  for (const auto& label : m.labels) out += label.name + "=\"" + label.value + "\",";
  out += "} " + fmt::format("{}", m.value);
  if (m.type != prom::MetricType::kGauge) out += " (not a gauge)";
  return out;
}

Lines Collected(prom::Sink& sink) {
  Lines out;
  for (const auto& m : sink.metrics()) out.insert(Text(m));
  for (const auto& batch : sink.batches()) {
    for (std::size_t i = 0; i < batch.arrivals.size(); ++i) out.insert(Text(batch.At(i)));
  }
  return out;
}

// Lines of `all` whose family is `name`.
Lines Family(const Lines& all, const std::string& name) {
  Lines out;
  for (const std::string& line : all) {
    if (line.starts_with(name + "{")) out.insert(line);
  }
  return out;
}

// The collector of the table named `name`, made with no options.
std::unique_ptr<SwarmCollector> Make(std::string_view name) {
  for (const CollectorEntry& entry : CollectorTable()) {
    if (entry.name == name) return entry.make({});
  }
  return nullptr;
}

SwarmService ServiceWithID(std::string name, std::string id) {
  SwarmService service{.name = std::move(name)};
  service.health = std::make_shared<ServiceHealth>(ServiceHealth{.id = std::move(id)});
  return service;
}

// Numbers the tasks' services as a scrape does before its folds, and gives the listed services'
// numbers for Emit.
struct Numbering {
  void Fold(CollectorScrape& scrape, SwarmTask task) {
    task.serviceSlot = slots.Number(task.serviceID);
    scrape.Fold(task);
  }
  std::span<const std::uint32_t> Of(std::span<const SwarmService> services) {
    listed.clear();
    for (const SwarmService& service : services) listed.push_back(slots.Find(HealthOf(service).id));
    return listed;
  }

  ServiceSlots slots;
  std::vector<std::uint32_t> listed;
};

// Only tasks the orchestrator still wants count: desired running, ready (being restarted) or
// accepted, never shutdown or complete; a task without a service or a state does not count; a
// service the list lacks shows nothing, and every listed service shows its running count.
TEST(TasksCollectorTest, CountsTheWantedTasksByServiceAndState) {
  const SwarmTask tasks[] = {
      {"s1", "shutdown", "rejected"}, {"s2", "running", "pending"},  {"s2", "running", "running"},
      {"s2", "running", "pending"},   {"s1", "ready", "rejected"},   {"s3", "accepted", "assigned"},
      {"s3", "running", ""},          {"", "running", "running"},    {},
      {"s4", "complete", "complete"}, {"gone", "running", "running"}};
  const SwarmService services[] = {ServiceWithID("one", "s1"), ServiceWithID("two", "s2"),
                                   ServiceWithID("three", "s3"), ServiceWithID("four", "s4")};
  const auto collector = Make("tasks");
  ASSERT_NE(collector, nullptr);
  const auto scrape = collector->Begin();
  Numbering numbering;
  for (const SwarmTask& task : tasks) numbering.Fold(*scrape, task);
  prom::Sink sink(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  scrape->Emit(sink, {.services = services,
                      .serviceStatus = false,
                      .requests = {},
                      .serviceSlots = numbering.Of(services)});
  EXPECT_EQ(Collected(sink),
            (Lines{
                "swarm_service_tasks{service_name=\"one\",state=\"rejected\",} 1",
                "swarm_service_tasks{service_name=\"one\",state=\"running\",} 0",
                "swarm_service_tasks{service_name=\"two\",state=\"pending\",} 2",
                "swarm_service_tasks{service_name=\"two\",state=\"running\",} 1",
                "swarm_service_tasks{service_name=\"three\",state=\"assigned\",} 1",
                "swarm_service_tasks{service_name=\"three\",state=\"running\",} 0",
                "swarm_service_tasks{service_name=\"four\",state=\"running\",} 0",
            }));
}

// A state the engine does not know is counted as "other", however many there are, in time linear
// in the list; tasks naming more services than a swarm holds are not kept.
TEST(TasksCollectorTest, StatesAndServicesBeyondTheKnownAreBounded) {
  const auto collector = Make("tasks");
  const auto scrape = collector->Begin();
  Numbering numbering;
  for (int i = 0; i < 100'000; ++i) {
    numbering.Fold(*scrape, SwarmTask{"s1", "running", "state-" + std::to_string(i)});
    numbering.Fold(*scrape, SwarmTask{"gone-" + std::to_string(i), "running", "running"});
  }
  numbering.Fold(*scrape, SwarmTask{"s2", "running", "running"});  // one service too many
  const SwarmService services[] = {ServiceWithID("one", "s1"), ServiceWithID("two", "s2")};
  prom::Sink sink(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  scrape->Emit(sink, {.services = services,
                      .serviceStatus = false,
                      .requests = {},
                      .serviceSlots = numbering.Of(services)});
  EXPECT_EQ(Collected(sink),
            (Lines{"swarm_service_tasks{service_name=\"one\",state=\"other\",} 100000",
                   "swarm_service_tasks{service_name=\"one\",state=\"running\",} 0",
                   "swarm_service_tasks{service_name=\"two\",state=\"running\",} 0"}));
}

// A service of mode `mode` with ID `id`, as the collectors read it.
SwarmService ServiceOfMode(std::string name, std::string id, ServiceMode mode) {
  SwarmService service = ServiceWithID(std::move(name), std::move(id));
  service.replicated = mode == ServiceMode::kReplicated;
  service.health->mode = mode;
  return service;
}

// Seconds since the epoch as the engine writes times (whole seconds here).
std::string EngineTimeText(double seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

SwarmTask Ended(std::string id, std::string service, std::string state, double at,
                std::int64_t exit_code = 0) {
  return {.serviceID = std::move(service),
          .desiredState = "shutdown",
          .state = std::move(state),
          .id = std::move(id),
          .timestamp = EngineTimeText(at),
          .exitCode = exit_code};
}

class TaskFailuresTest : public ::testing::Test {
 protected:
  // One scrape whose task list holds `tasks`.
  Lines Scrape(std::initializer_list<SwarmTask> tasks) {
    auto scrape = collector_->Begin();
    return Finish(*scrape, tasks);
  }
  Lines Finish(CollectorScrape& scrape, std::initializer_list<SwarmTask> tasks) {
    for (const SwarmTask& task : tasks) scrape.Fold(task);
    prom::Sink sink(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    scrape.Emit(sink, {.services = services_, .serviceStatus = false, .requests = {}});
    return Collected(sink);
  }

  const SwarmService services_[2] = {ServiceOfMode("web", "s1", ServiceMode::kReplicated),
                                     ServiceOfMode("migrate", "s2", ServiceMode::kReplicatedJob)};
  std::unique_ptr<SwarmCollector> collector_ = Make("task_failures");
};

// The first list after start is history: shown by the timestamp, never counted. Each failure
// after that counts once however many lists hold it; a job's completed task is no failure, a
// service's is.
TEST_F(TaskFailuresTest, CountsEachEndedTaskOnceFromTheSecondList) {
  const SwarmTask old_failure = Ended("t0", "s1", "failed", 100, 3);
  Lines got = Scrape({old_failure, Ended("j0", "s2", "complete", 90)});
  EXPECT_EQ(Family(got, "swarm_service_task_failures_total"), Lines{});
  EXPECT_TRUE(
      got.contains("swarm_service_last_task_failure_timestamp_seconds{service_name=\"web\",} 100"));
  EXPECT_TRUE(got.contains("swarm_service_last_task_exit_code{service_name=\"web\",} 3"));
  EXPECT_TRUE(
      Family(got, "swarm_service_last_task_failure_timestamp_seconds{service_name=\"migrate\"")
          .empty());

  const SwarmTask crash = Ended("t1", "s1", "failed", 200, 137);
  const SwarmTask rejected = Ended("t2", "s1", "rejected", 300);
  const SwarmTask exited = Ended("t3", "s1", "complete", 250);
  for (int scrape = 0; scrape < 3; ++scrape) {
    got = Scrape({old_failure, crash, rejected, exited, Ended("j1", "s2", "complete", 400)});
    EXPECT_EQ(Family(got, "swarm_service_task_failures_total"),
              (Lines{"swarm_service_task_failures_total{service_name=\"web\",state=\"failed\",} 1 "
                     "(not a gauge)",
                     "swarm_service_task_failures_total{service_name=\"web\",state=\"rejected\",} "
                     "1 (not a gauge)",
                     "swarm_service_task_failures_total{service_name=\"web\",state=\"complete\",} "
                     "1 (not a gauge)"}));
    // The newest ended task, and the exit code of the newest failed one (not the rejected one's).
    EXPECT_TRUE(got.contains(
        "swarm_service_last_task_failure_timestamp_seconds{service_name=\"web\",} 300"));
    EXPECT_TRUE(got.contains("swarm_service_last_task_exit_code{service_name=\"web\",} 137"));
  }
}

// Scrapes at once, their lists finishing in any order: an ID left out of a list asked for before
// it was learned is not forgotten, and a list asked for before an ID was forgotten does not count
// it again.
TEST_F(TaskFailuresTest, ListsFinishingOutOfOrderNeverCountATaskTwice) {
  (void)Scrape({});  // the first list: nothing to remember
  const SwarmTask crash = Ended("t1", "s1", "failed", 200, 1);
  auto slow = collector_->Begin();   // asked for before the crash, holds it all the same
  auto older = collector_->Begin();  // asked for before the crash, does not hold it yet
  (void)Scrape({crash});             // learns t1: 1
  (void)Finish(*older, {});          // asked before t1 was learned: t1 stays
  Lines got = Scrape({crash});
  EXPECT_TRUE(got.contains(
      "swarm_service_task_failures_total{service_name=\"web\",state=\"failed\",} 1 (not a gauge)"));
  (void)Scrape({});              // the engine dropped t1 from its history: forgotten
  got = Finish(*slow, {crash});  // asked for before the forgetting: no news
  EXPECT_TRUE(got.contains(
      "swarm_service_task_failures_total{service_name=\"web\",state=\"failed\",} 1 (not a gauge)"));
  got = Scrape({Ended("t2", "s1", "failed", 300, 1)});
  EXPECT_TRUE(got.contains(
      "swarm_service_task_failures_total{service_name=\"web\",state=\"failed\",} 2 (not a gauge)"));
}

// The engine's messages, read as one of a fixed set of reasons; a task's ID never reaches a label.
TEST(ServiceUpdateCollectorTest, ShowsTheReasonOfTheUpdateState) {
  const std::pair<std::string, std::string> cases[] = {
      {"update in progress", "update_in_progress"},
      {"update completed", "update_completed"},
      {"update paused due to failure or early termination of task nh42vno9xn5umbobewq4j6reo",
       "update_paused_on_failure"},
      {"update rolled back due to failure or early termination of task 9p7iqzv",
       "rollback_on_failure"},
      {"manually requested rollback", "rollback_manual"},
      {"rollback paused due to failure or early termination of task 9p7iqzv",
       "rollback_paused_on_failure"},
      {"rollback completed", "rollback_completed"},
      {"something new", "other"},
  };
  const auto collector = Make("service_update");
  for (const auto& [message, reason] : cases) {
    SwarmService service = ServiceWithID("web", "s1");
    service.health->update = ServiceUpdate{.state = "paused", .message = message};
    const SwarmService services[] = {service};
    prom::Sink sink(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    collector->Begin()->Emit(sink, {.services = services, .serviceStatus = false, .requests = {}});
    EXPECT_EQ(
        Family(Collected(sink), "swarm_service_update_info"),
        Lines{"swarm_service_update_info{service_name=\"web\",reason=\"" + reason + "\",} 1"});
  }
}

// The engine's own texts (verbatim from a 20.10 engine) and the client's, each to its reason;
// none for a request its own scrape abandoned.
TEST(FailureReasonTest, ClassifiesTheEnginesAndTheClientsTexts) {
  const std::pair<std::string, std::optional<FailureReason>> cases[] = {
      {"Error response from daemon: rpc error: code = Unknown desc = The swarm does not have a "
       "leader. It's possible that too few managers are online. Make sure more than half of the "
       "managers are online.",
       FailureReason::kNoLeader},
      {"Error response from daemon: This node is not a swarm manager. Use \"docker swarm init\" "
       "or \"docker swarm join\" to connect this node to swarm and try again.",
       FailureReason::kNotManager},
      {"Error response from daemon: This node is not a swarm manager. Worker nodes can't be used "
       "to view or modify cluster state. Please run this command on a manager node or promote "
       "the current node to a manager.",
       FailureReason::kNotManager},
      {"Error response from daemon: Swarm is encrypted and needs to be unlocked before it can be "
       "used. Please use \"docker swarm unlock\" to unlock it.",
       FailureReason::kLocked},
      {"Cannot connect to the Docker daemon at unix:///x.sock. Is the docker daemon running?",
       FailureReason::kUnreachable},
      {"permission denied while trying to connect to the Docker daemon socket at unix:///x.sock: "
       "Get \"http://docker/v1.41/services\": dial unix /x.sock: connect: permission denied",
       FailureReason::kUnreachable},
      {"Get \"http://docker/v1.41/tasks\": context deadline exceeded", FailureReason::kTimeout},
      {"context deadline exceeded", FailureReason::kTimeout},
      {"Error response from daemon: page not found", FailureReason::kErrorStatus},
      {"request returned Internal Server Error for API route and version "
       "http://docker/v1.41/tasks, check if the server supports the requested API version",
       FailureReason::kErrorStatus},
      {"json: cannot unmarshal number into field Status.State of type string",
       FailureReason::kBadAnswer},
      {"unexpected EOF", FailureReason::kBadAnswer},
      {"the engine's answer is larger than max_engine_answer (1024 bytes)",
       FailureReason::kTooLarge},
      {"error during connect: Get \"https://10.0.0.1:2376/v1.41/services\": tls: certificate "
       "verify failed: unable to get local issuer certificate",
       FailureReason::kTls},
      {"the server probably has client authentication (--tlsverify) enabled; check your TLS "
       "client certification settings: Head \"https://10.0.0.1:2376/_ping\": remote error: tls: "
       "bad certificate",
       FailureReason::kTls},
      // Plain HTTP to a TLS engine, and an engine's own text that speaks of TLS, are not ours.
      {"Error response from daemon: Client sent an HTTP request to an HTTPS server.",
       FailureReason::kErrorStatus},
      {"Error response from daemon: x509: \"tls: bad\": tls: broken", FailureReason::kErrorStatus},
      {"Get \"http://10.0.0.1:2376/_ping\": net/http: HTTP/1.x transport connection broken: "
       "malformed HTTP response \"\\x15\\x03\\x01\\x00\\x02\\x02\".\n* Are you trying to "
       "connect to a TLS-enabled daemon without TLS?",
       FailureReason::kBadAnswer},
      {"Get \"https://10.0.0.1:2376/v1.41/tasks\": context deadline exceeded",
       FailureReason::kTimeout},
      {"Get \"http://docker/v1.41/services\": context canceled", std::nullopt},
      {"context canceled", std::nullopt},
      {"Error response from daemon: context canceled", FailureReason::kErrorStatus},
  };
  for (const auto& [text, reason] : cases) EXPECT_EQ(ClassifyFailure(text), reason) << text;
}

// Three nodes: the leader, a worker that is down and drained, an unreachable manager with a
// state this program does not know.
const std::string kNodes = R"([
  {"ID":"n1","Spec":{"Role":"manager","Availability":"active"},
   "Description":{"Hostname":"m1","Platform":{"Architecture":"x86_64","OS":"linux"},
     "Resources":{"NanoCPUs":2500000000,"MemoryBytes":4294967296},
     "Engine":{"EngineVersion":"20.10.24+dfsg1"}},
   "Status":{"State":"ready"},"ManagerStatus":{"Leader":true,"Reachability":"reachable"}},
  {"ID":"n2","Spec":{"Role":"worker","Availability":"drain"},
   "Description":{"Hostname":"w)"
                           "\xff"
                           R"(q","Platform":{"Architecture":"aarch64","OS":"linux"},
     "Resources":{"NanoCPUs":1000000000,"MemoryBytes":1024},"Engine":{"EngineVersion":"28.2"}},
   "Status":{"State":"down"}},
  {"ID":"n3","Spec":{"Role":"manager","Availability":"pause"},"Description":{"Hostname":"m3"},
   "Status":{"State":"rebooting"},"ManagerStatus":{"Reachability":"unreachable"}}
])";

class ScrapeWithCollectorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brannock-collect-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    previous_ = spdlog::default_logger();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>(
        "test", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_)));
  }
  void TearDown() override {
    EnableCollectors({}, {});
    (void)DisconnectSwarm();
    engine_.reset();
    spdlog::set_default_logger(previous_);
    std::filesystem::remove_all(dir_);
  }

  // An engine speaking `version` with the sample lists; `failing` names lists that fail.
  void StartEngine(std::string version, std::set<std::string> failing = {}) {
    engine_ = FakeEngine::OnUnixSocket(dir_ + "/docker.sock", [=](const SeenRequest& r) {
      if (r.target.ends_with("/_ping")) return HttpReply(200, "OK", {{"API-Version", version}});
      for (const std::string& list : failing) {
        if (r.target.find("/" + list) != std::string::npos) {
          return HttpReply(500, std::string(kNoLeader), {{"Content-Type", "application/json"}});
        }
      }
      if (r.target.find("/services") != std::string::npos) {
        return HttpReply(200, ReadSample("services_status_true.json"));
      }
      if (r.target.find("/tasks") != std::string::npos) {
        return HttpReply(200, ReadSample("tasks.json"));
      }
      return HttpReply(200, kNodes);
    });
    ASSERT_TRUE(ConnectSwarm(ioc_, "unix://" + dir_ + "/docker.sock"));
  }

  Lines Scrape() {
    prom::Sink sink(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    brannock::testing::RunAwaitable(ioc_, host_->Collect(sink));
    return Collected(sink);
  }

  // The list requests the engine saw (pings left out).
  std::vector<std::string> ListRequests() const {
    std::vector<std::string> out;
    for (const SeenRequest& r : engine_->requests()) {
      if (!r.target.ends_with("/_ping")) out.push_back(r.target);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  boost::asio::io_context ioc_;
  std::string dir_;
  std::ostringstream log_;
  std::shared_ptr<spdlog::logger> previous_;
  std::unique_ptr<FakeEngine> engine_;
  std::shared_ptr<ScrapeReplicaHost> host_ = NewScrapeReplicaHost();
};

TEST_F(ScrapeWithCollectorsTest, EveryCollectorFromOneRequestPerList) {
  EnableCollectors(kAll,
                   std::vector<std::string>{"com.example.team", "com.docker.stack.namespace"});
  StartEngine("1.41");
  const Lines got = Scrape();
  // The task list is read anyway: the counts come from it, not from status=true.
  EXPECT_EQ(ListRequests(),
            (std::vector<std::string>{"/v1.41/nodes", "/v1.41/services", "/v1.41/tasks"}));

  // The default families are still there, as they were.
  EXPECT_EQ(Family(got, "swarm_service_info").size(), 8u);
  EXPECT_TRUE(got.contains("swarm_service_desired_replicas{service_name=\"web\",} 2"));

  const Lines expected[] = {
      // service_status: completed tasks of jobs only.
      {"swarm_service_running_tasks{service_name=\"web\",} 2",
       "swarm_service_desired_tasks{service_name=\"held\",} 2",
       "swarm_service_running_tasks{service_name=\"held\",} 0",
       "swarm_service_completed_tasks{service_name=\"migrate\",} 1"},
      // service_update
      {"swarm_service_update_state{service_name=\"upd\",state=\"paused\",} 1",
       "swarm_service_update_state{service_name=\"upd\",state=\"updating\",} 0",
       "swarm_service_update_state{service_name=\"rb\",state=\"rollback_completed\",} 1",
       "swarm_service_update_info{service_name=\"rb\",reason=\"rollback_completed\",} 1",
       "swarm_service_update_info{service_name=\"upd\",reason=\"update_paused_on_failure\",} 1",
       "swarm_service_update_started_timestamp_seconds{service_name=\"rb\",} 1797363039.523221",
       "swarm_service_update_completed_timestamp_seconds{service_name=\"rb\",} "
       "1797363056.3857415"},
      // service_meta
      {"swarm_service_mode{service_name=\"migrate\",mode=\"replicated-job\",} 1",
       "swarm_service_mode{service_name=\"agent\",mode=\"global\",} 1",
       "swarm_service_mode{service_name=\"web\",mode=\"replicated\",} 1",
       "swarm_service_created_timestamp_seconds{service_name=\"web\",} 1797363032.2114146",
       "swarm_service_labels{service_name=\"web\",label_com_docker_stack_namespace=\"shop\","
       "label_com_example_team=\"payments\",} 1",
       "swarm_service_labels{service_name=\"held\",label_com_docker_stack_namespace=\"\","
       "label_com_example_team=\"\",} 1"},
      // tasks: running always present
      {"swarm_service_tasks{service_name=\"held\",state=\"pending\",} 2",
       "swarm_service_tasks{service_name=\"held\",state=\"running\",} 0",
       "swarm_service_tasks{service_name=\"noimage\",state=\"rejected\",} 1",
       "swarm_service_tasks{service_name=\"migrate\",state=\"running\",} 0",
       "swarm_service_tasks{service_name=\"web\",state=\"running\",} 2"},
      // nodes, the hostname's invalid byte replaced
      {"swarm_node_info{node_id=\"n1\",hostname=\"m1\",role=\"manager\","
       "engine_version=\"20.10.24+dfsg1\",os=\"linux\",architecture=\"x86_64\",} 1",
       "swarm_node_availability{node_id=\"n2\",hostname=\"w\xef\xbf\xbdq\",availability=\"drain\",}"
       " 1",
       "swarm_node_availability{node_id=\"n2\",hostname=\"w\xef\xbf\xbdq\",availability=\"active\","
       "} 0",
       "swarm_node_state{node_id=\"n2\",hostname=\"w\xef\xbf\xbdq\",state=\"down\",} 1",
       "swarm_node_state{node_id=\"n3\",hostname=\"m3\",state=\"rebooting\",} 1",
       "swarm_node_state{node_id=\"n3\",hostname=\"m3\",state=\"ready\",} 0",
       "swarm_node_manager_reachability{node_id=\"n3\",hostname=\"m3\",reachability="
       "\"unreachable\",} 1",
       "swarm_node_manager_reachability{node_id=\"n1\",hostname=\"m1\",reachability=\"reachable\",}"
       " 1",
       "swarm_node_leader{node_id=\"n1\",hostname=\"m1\",} 1",
       "swarm_node_leader{node_id=\"n3\",hostname=\"m3\",} 0",
       "swarm_node_cpus{node_id=\"n1\",hostname=\"m1\",} 2.5",
       "swarm_node_memory_bytes{node_id=\"n1\",hostname=\"m1\",} 4294967296"},
      // exporter
      {"exporter_engine_request_success{call=\"services\",} 1",
       "exporter_engine_request_success{call=\"tasks\",} 1",
       "exporter_engine_request_success{call=\"nodes\",} 1",
       "exporter_engine_request_failures_total{call=\"nodes\",reason=\"no_leader\",} 0 (not a "
       "gauge)",
       "exporter_engine_request_failures_total{call=\"tasks\",reason=\"too_large\",} 0 (not a "
       "gauge)"},
  };
  for (const Lines& lines : expected) {
    for (const std::string& line : lines) EXPECT_TRUE(got.contains(line)) << line;
  }
  EXPECT_EQ(Family(got, "swarm_service_completed_tasks").size(), 1u);
  EXPECT_EQ(Family(got, "swarm_service_update_state").size(), 12u);  // upd and rb only
  EXPECT_EQ(Family(got, "swarm_service_labels").size(), 8u);
  EXPECT_EQ(Family(got, "swarm_node_info").size(), 3u);
  EXPECT_EQ(Family(got, "swarm_node_leader").size(), 2u);  // managers only
  EXPECT_EQ(Family(got, "swarm_node_state").size(), 3u * 4 + 1);
  EXPECT_EQ(Family(got, "exporter_engine_request_duration_seconds").size(), 3u);
  EXPECT_EQ(Family(got, "exporter_engine_request_failures_total").size(), 3u * kFailureReasons);
  // The first scrape after start counts no failure the engine already held.
  EXPECT_TRUE(Family(got, "swarm_service_task_failures_total").empty());
  EXPECT_TRUE(got.contains("swarm_service_last_task_exit_code{service_name=\"crashy\",} 1"));
  EXPECT_EQ(log_.str(), "");
}

// Each list fails on its own: only the families made from it are left out, its error is logged,
// and the exporter collector tells which request failed, counting failures across scrapes.
TEST_F(ScrapeWithCollectorsTest, AFailedListLeavesOutOnlyWhatNeedsIt) {
  EnableCollectors(kAll, {});
  struct Case {
    std::string failing;
    std::vector<std::string> absent;   // families left out
    std::vector<std::string> present;  // families still there
  } cases[] = {
      // The running and desired counts are made from the tasks when they are read anyway.
      {"tasks",
       {"swarm_service_tasks", "swarm_service_running_tasks"},
       {"swarm_service_info", "swarm_node_info", "swarm_service_mode"}},
      {"nodes",
       {"swarm_node_info", "swarm_node_state"},
       {"swarm_service_tasks", "swarm_service_mode"}},
      {"services",
       {"swarm_service_info", "swarm_service_running_tasks", "swarm_service_mode",
        "swarm_service_tasks"},
       {"swarm_node_info"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    StartEngine("1.41", {c.failing});
    log_.str("");
    for (int scrape = 1; scrape <= 2; ++scrape) {
      const Lines got = Scrape();
      for (const std::string& family : c.absent) EXPECT_TRUE(Family(got, family).empty()) << family;
      for (const std::string& family : c.present) {
        EXPECT_FALSE(Family(got, family).empty()) << family;
      }
      EXPECT_TRUE(got.contains("exporter_engine_request_success{call=\"" + c.failing + "\",} 0"));
      EXPECT_TRUE(got.contains("exporter_engine_request_failures_total{call=\"" + c.failing +
                               "\",reason=\"no_leader\",} " + std::to_string(scrape) +
                               " (not a gauge)"));
      EXPECT_TRUE(got.contains("exporter_engine_request_failures_total{call=\"" + c.failing +
                               "\",reason=\"error_status\",} 0 (not a gauge)"));
    }
    const std::string list = c.failing == "services" ? "services" : c.failing;
    EXPECT_NE(log_.str().find("list " + list +
                              " error: Error response from daemon: rpc error: code = Unknown "
                              "desc = The swarm does not have a leader."),
              std::string::npos)
        << log_.str();
    host_ = NewScrapeReplicaHost();
    engine_.reset();
  }
}

// An engine before API 1.40 cannot count tasks with the service list: the list is asked for
// without status=true, service_status is left out with one warning, and the others carry on.
TEST_F(ScrapeWithCollectorsTest, AnEngineTooOldForServiceStatusIsToldAboutOnce) {
  EnableCollectors(kAll, {});
  StartEngine("1.40");
  for (int scrape = 0; scrape < 2; ++scrape) {
    const Lines got = Scrape();
    EXPECT_TRUE(Family(got, "swarm_service_running_tasks").empty());
    EXPECT_TRUE(Family(got, "swarm_service_desired_tasks").empty());
    EXPECT_FALSE(Family(got, "swarm_service_tasks").empty());
    EXPECT_FALSE(Family(got, "swarm_service_mode").empty());
  }
  for (const std::string& target : ListRequests()) {
    EXPECT_EQ(target.find("status=true"), std::string::npos) << target;
  }
  const std::string warning =
      "collector service_status needs Docker Engine API 1.41 or later; the engine speaks 1.40, "
      "so its series are left out";
  const std::string log = log_.str();
  EXPECT_NE(log.find(warning), std::string::npos) << log;
  EXPECT_EQ(log.find(warning), log.rfind(warning)) << log;
}

// Each collector alone asks for the lists it reads and no other: the scrape's requests follow
// from the enabled collectors' needs.
TEST_F(ScrapeWithCollectorsTest, EachCollectorAloneAsksForWhatItReads) {
  struct Case {
    std::string collector;
    std::vector<std::string> requests;
    std::string family;  // one of its families, which must show
  } cases[] = {
      {"service_status", {"/v1.41/services?status=true"}, "swarm_service_running_tasks"},
      {"service_update", {"/v1.41/services"}, "swarm_service_update_state"},
      {"service_meta", {"/v1.41/services"}, "swarm_service_mode"},
      {"tasks", {"/v1.41/services", "/v1.41/tasks"}, "swarm_service_tasks"},
      {"task_failures",
       {"/v1.41/services", "/v1.41/tasks"},
       "swarm_service_last_task_failure_timestamp_seconds"},
      {"nodes", {"/v1.41/nodes", "/v1.41/services"}, "swarm_node_state"},
      {"exporter", {"/v1.41/services"}, "exporter_engine_request_success"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.collector);
    EnableCollectors(std::vector<std::string>{c.collector}, {});
    StartEngine("1.41");
    const Lines got = Scrape();
    EXPECT_EQ(ListRequests(), c.requests);
    EXPECT_FALSE(Family(got, c.family).empty());
    EXPECT_EQ(Family(got, "swarm_service_info").size(), 8u);
    engine_.reset();
  }
}

// With no collector the scrape asks for the plain service list only, as it always has.
TEST_F(ScrapeWithCollectorsTest, NoCollectorAsksForTheServicesAlone) {
  const std::vector<std::string> unknown = {"bogus"};
  EnableCollectors(unknown, {});
  EXPECT_NE(log_.str().find("unknown collector \"bogus\" in collectors, left out; the collectors "
                            "are: service_status, service_update, service_meta, tasks, "
                            "task_failures, nodes, exporter"),
            std::string::npos)
      << log_.str();
  StartEngine("1.41");
  const Lines got = Scrape();
  EXPECT_EQ(ListRequests(), std::vector<std::string>{"/v1.41/services"});
  for (const std::string& line : got) {
    EXPECT_TRUE(line.starts_with("swarm_service_info{") ||
                line.starts_with("swarm_service_desired_replicas{"))
        << line;
  }
}

// Under leader_only every scrape first asks whether its engine leads the swarm: the node's ID
// once from /info, then /nodes/{id}. Only the leader's instance asks for the lists; every
// instance shows the check and exporter_swarm_leader, whatever collectors are on.
class LeaderOnlyTest : public ScrapeWithCollectorsTest {
 protected:
  // An engine whose node `node` answers with `leader`, or `failure` (status, body) when set.
  void StartLeaderEngine(
      std::function<brannock::testing::Reply(const std::string& node)> node_reply,
      std::function<std::string()> node_id = [] { return "n1"; }) {
    engine_ = FakeEngine::OnUnixSocket(dir_ + "/docker.sock", [=](const SeenRequest& r) {
      if (r.target.ends_with("/_ping")) return HttpReply(200, "OK", {{"API-Version", "1.41"}});
      if (r.target.ends_with("/info")) {
        return HttpReply(200, R"({"Swarm":{"NodeID":")" + node_id() + R"("}})",
                         {{"Content-Type", "application/json"}});
      }
      if (r.target.find("/nodes/") != std::string::npos) {
        return node_reply(r.target.substr(r.target.rfind('/') + 1));
      }
      if (r.target.find("/services") != std::string::npos) {
        return HttpReply(200, ReadSample("services_status_true.json"));
      }
      return HttpReply(200, "[]");
    });
    ASSERT_TRUE(ConnectSwarm(ioc_, "unix://" + dir_ + "/docker.sock"));
  }

  static brannock::testing::Reply Leads(bool leader) {
    return HttpReply(200,
                     std::string(R"({"ID":"n1","ManagerStatus":{"Leader":)") +
                         (leader ? "true" : "false") + R"(,"Reachability":"reachable"}})",
                     {{"Content-Type", "application/json"}});
  }
};

TEST_F(LeaderOnlyTest, OnlyTheLeadersInstanceListsTheSwarm) {
  const std::vector<std::string> collectors = {"nodes"};
  EnableCollectors(collectors, {}, true);
  std::atomic<bool> leader = true;  // read on the engine's thread
  StartLeaderEngine([&](const std::string&) { return Leads(leader); });
  Lines got = Scrape();
  EXPECT_TRUE(got.contains("exporter_swarm_leader{} 1"));
  EXPECT_TRUE(got.contains("exporter_engine_request_success{call=\"leader\",} 1"));
  EXPECT_EQ(Family(got, "swarm_service_info").size(), 8u);
  EXPECT_EQ(ListRequests(), (std::vector<std::string>{"/v1.41/info", "/v1.41/nodes",
                                                      "/v1.41/nodes/n1", "/v1.41/services"}));

  leader = false;
  got = Scrape();
  EXPECT_EQ(Family(got, "exporter_engine_request_failures_total").size(), kFailureReasons);
  for (const std::string& line : got) {
    EXPECT_TRUE(line.starts_with("exporter_swarm_leader{} 0") ||
                line.find("{call=\"leader\"") != std::string::npos)
        << line;
  }
  // The node's ID is asked once; a follower asks for no list.
  EXPECT_EQ(ListRequests(),
            (std::vector<std::string>{"/v1.41/info", "/v1.41/nodes", "/v1.41/nodes/n1",
                                      "/v1.41/nodes/n1", "/v1.41/services"}));
}

TEST_F(LeaderOnlyTest, ANodeNotFoundIsAskedForAgainAndFailuresHaveTheirReason) {
  EnableCollectors({}, {}, true);
  // Read on the engine's thread: which node the engine is, and whether the swarm has a leader.
  std::atomic<bool> rejoined = false;
  std::atomic<bool> no_leader = false;
  auto id = [&] { return std::string(rejoined ? "n2" : "n1"); };
  StartLeaderEngine(
      [&](const std::string& node) {
        if (no_leader)
          return HttpReply(500, std::string(kNoLeader), {{"Content-Type", "application/json"}});
        if (node != id()) {
          return HttpReply(404, R"({"message":"node )" + node + R"( not found"})",
                           {{"Content-Type", "application/json"}});
        }
        return Leads(true);
      },
      id);
  EXPECT_TRUE(Scrape().contains("exporter_swarm_leader{} 1"));
  rejoined = true;  // the node left the swarm and joined again
  EXPECT_TRUE(Scrape().contains("exporter_swarm_leader{} 1"));
  no_leader = true;
  const Lines got = Scrape();
  EXPECT_TRUE(got.contains("exporter_swarm_leader{} 0"));
  EXPECT_TRUE(got.contains("exporter_engine_request_success{call=\"leader\",} 0"));
  EXPECT_TRUE(got.contains(
      "exporter_engine_request_failures_total{call=\"leader\",reason=\"no_leader\",} 1 (not a "
      "gauge)"));
  EXPECT_TRUE(Family(got, "swarm_service_info").empty());
  EXPECT_NE(log_.str().find("check leader error: Error response from daemon: rpc error"),
            std::string::npos)
      << log_.str();
}

TEST_F(LeaderOnlyTest, AnEngineOutsideASwarmIsNotAManager) {
  EnableCollectors({}, {}, true);
  StartLeaderEngine([](const std::string&) { return Leads(true); }, [] { return ""; });
  EXPECT_TRUE(Scrape().contains(
      "exporter_engine_request_failures_total{call=\"leader\",reason=\"not_manager\",} 1 (not a "
      "gauge)"));
}

}  // namespace
}  // namespace brannock::metrics
