/*
 * Checks the gauge helper, the build info source and the swarm service scrape by turning collected
 * samples into text and comparing it with the expected lines in arrival order. The scrape tests
 * start a fake engine on a Unix socket in a temporary directory, connect to it and then collect,
 * while the default logger writes to a string they can inspect. The connection and the default
 * logger are not owned by the fixture, so TearDown has to undo both.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_engine.h"
#include "internal/metrics/base_metrics.h"
#include "internal/metrics/build_info.h"
#include "internal/metrics/engine_client.h"
#include "internal/metrics/scrape_replica_host.h"
#include "run_awaitable.h"
#include "version/version.h"

namespace brannock::metrics {
namespace {

using brannock::testing::FakeEngine;
using brannock::testing::HttpReply;
using brannock::testing::SeenRequest;

// One sample as text: name{label="value",...} value, labels in descriptor order.
std::string Text(const prom::Metric& m) {
  // Every label is followed by a comma, the last one too, and the value is cut to a whole number:
  // a gauge "m" of 2.0 with a="x" reads m{a="x",} 2. A fraction would not show in a comparison.
  std::string out = m.desc->fq_name + "{";
  for (const auto& label : m.labels) out += label.name + "=\"" + label.value + "\",";
  out += "} " + std::to_string(static_cast<long long>(m.value));
  return out;
}

// Every sample put into `sink` so far in arrival order, labels in descriptor order.
std::vector<prom::Metric> Collected(prom::Sink& sink) {
  // The sink keeps single samples and batches apart, each with arrival indexes drawn from one
  // shared sequence. Singles that arrived at 0 and 3 and a batch at 1 and 2 fill four slots; the
  // indexes must run from 0 without gaps for each slot to be filled.
  std::size_t count = sink.metrics().size();
  for (const auto& batch : sink.batches()) count += batch.arrivals.size();
  std::vector<prom::Metric> out(count);
  for (std::size_t i = 0; i < sink.metrics().size(); ++i) {
    out[sink.metric_arrivals()[i]] = sink.metrics()[i];
  }
  for (const auto& batch : sink.batches()) {
    for (std::size_t i = 0; i < batch.arrivals.size(); ++i) out[batch.arrivals[i]] = batch.At(i);
  }
  return out;
}

// Also expects each sample to be a gauge. A mismatch fails the test but the text is still
// returned, so the comparison in the caller runs as well.
std::vector<std::string> Texts(prom::Sink& sink) {
  std::vector<std::string> out;
  for (const auto& m : Collected(sink)) {
    EXPECT_EQ(m.type, prom::MetricType::kGauge);
    out.push_back(Text(m));
  }
  return out;
}

// Made anew for each collection, so samples of one never mix with those of another and the five
// seconds count from the call.
prom::Sink NewSink() {
  return prom::Sink(std::chrono::steady_clock::now() + std::chrono::seconds(5));
}

TEST(BaseMetricsTest, MakesGaugesAndThrowsConstructionErrors) {
  const baseMetrics base = NewBaseMetrics("m", "help", {"a"});
  EXPECT_EQ(base.labels, std::vector<std::string>{"a"});
  EXPECT_EQ(base.desc->help, "help");
  EXPECT_EQ(base.desc->variable_labels, std::vector<std::string>{"a"});

  prom::Sink sink = NewSink();
  base.collect(sink, 2, {"x"});
  EXPECT_EQ(Texts(sink), std::vector<std::string>{"m{a=\"x\",} 2"});

  // Faults are matched by their beginning only, because the cardinality message goes on after "in
  // ". The invalid byte is expected in escaped form, as the four characters \xff.
  struct Case {
    std::vector<std::string_view> values;
    std::string fault;
  } cases[] = {
      {{"x", "y"}, "inconsistent label cardinality: expected 1 label values but got 2 in "},
      {{}, "inconsistent label cardinality: expected 1 label values but got 0 in "},
      {{"\xff"}, "label value \"\\xff\" is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    // A sink per case, so that finding it empty afterwards shows the refused call left no sample
    // behind.
    prom::Sink empty = NewSink();
    try {
      base.collect(empty, 1, c.values);
      ADD_FAILURE() << "no fault for " << c.fault;
    } catch (const std::runtime_error& fault) {
      EXPECT_TRUE(std::string(fault.what()).starts_with(c.fault)) << fault.what();
    }
    EXPECT_TRUE(Collected(empty).empty());
  }
}

TEST(BuildInfoTest, OneSampleWithTheBuildValues) {
  auto info = NewBuildInfo("exporter_build_info", "exporter build info",
                           {"version", "revision", "branch", "goversion"});
  boost::asio::io_context ioc;
  // The second round reuses both the source and the context, showing that collecting does not use
  // the source up and still gives exactly one sample.
  for (int scrape = 0; scrape < 2; ++scrape) {
    prom::Sink sink = NewSink();
    brannock::testing::RunAwaitable(ioc, info->Collect(sink));
    const std::vector<prom::Metric> collected = Collected(sink);
    ASSERT_EQ(collected.size(), 1u);
    const prom::Metric& m = collected.front();
    EXPECT_EQ(m.desc->help, "exporter build info");
    EXPECT_EQ(Text(m), "exporter_build_info{version=\"" + std::string(version::Version) +
                           "\",revision=\"" + std::string(version::Revision) + "\",branch=\"" +
                           std::string(version::Branch) + "\",goversion=\"" +
                           std::string(version::ToolchainVersion) + "\",} 1");
    EXPECT_FALSE(version::ToolchainVersion.empty());
  }
}

class ScrapeReplicaHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/brannock-scrape-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    log_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_);
    // The default logger is shared by the whole process, so it is kept here for TearDown to put
    // back.
    previous_ = spdlog::default_logger();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", log_));
  }
  // The order matters: the client disconnects while its peer still exists, the engine then joins
  // its threads and unlinks its socket, and only after that is the directory removed. The old
  // logger returns before lines_ is destroyed, since the test logger writes into it.
  void TearDown() override {
    (void)DisconnectSwarm();
    engine_.reset();
    spdlog::set_default_logger(previous_);
    std::filesystem::remove_all(dir_);
  }

  // Collect is given only the sink, so the engine it asks is the one set by an earlier
  // ConnectSwarm call.
  std::vector<std::string> Scrape() {
    prom::Sink sink = NewSink();
    brannock::testing::RunAwaitable(ioc_, NewScrapeReplicaHost()->Collect(sink));
    return Texts(sink);
  }

  boost::asio::io_context ioc_;
  std::string dir_;
  // log_ holds a reference to this stream, so it is declared after it and destroyed before it.
  std::ostringstream lines_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> log_;
  std::shared_ptr<spdlog::logger> previous_;
  std::unique_ptr<FakeEngine> engine_;
};

// Five services give seven samples: one info sample each, and a count only for web and idle. A
// count of 0 is still reported, while plugin, which is replicated but names no count, gets none.
TEST_F(ScrapeReplicaHostTest, OneInfoSamplePerServiceAndCountsOfReplicatedOnes) {
  const std::string list = R"([
    {"Spec":{"Name":"web","TaskTemplate":{"ContainerSpec":{"Image":"shop-web:1.25"}},
      "Mode":{"Replicated":{"Replicas":3}}}},
    {"Spec":{"Name":"agent","TaskTemplate":{"ContainerSpec":{"Image":"shop-web:1.25"}},
      "Mode":{"Global":{}}}},
    {"Spec":{"Name":"idle","TaskTemplate":{"ContainerSpec":{"Image":"idle:1"}},
      "Mode":{"Replicated":{"Replicas":0}}}},
    {"Spec":{"Name":"plugin","TaskTemplate":{"PluginSpec":{}},"Mode":{"Replicated":{}}}},
    {"Spec":{"Name":"job","TaskTemplate":{"ContainerSpec":{"Image":"job:2"}},
      "Mode":{"ReplicatedJob":{"MaxConcurrent":1}}}}
  ])";
  engine_ = FakeEngine::OnUnixSocket(dir_ + "/docker.sock", [&](const SeenRequest& r) {
    // Matching the end of the target accepts the ping with or without a path prefix; every other
    // request gets the list.
    return r.target.ends_with("/_ping") ? HttpReply(200) : HttpReply(200, list);
  });
  ASSERT_TRUE(ConnectSwarm(ioc_, "unix://" + dir_ + "/docker.sock"));
  EXPECT_EQ(Scrape(), (std::vector<std::string>{
                          "swarm_service_info{service_name=\"web\",image=\"shop-web:1.25\",} 1",
                          "swarm_service_desired_replicas{service_name=\"web\",} 3",
                          "swarm_service_info{service_name=\"agent\",image=\"shop-web:1.25\",} 1",
                          "swarm_service_info{service_name=\"idle\",image=\"idle:1\",} 1",
                          "swarm_service_desired_replicas{service_name=\"idle\",} 0",
                          "swarm_service_info{service_name=\"plugin\",image=\"\",} 1",
                          "swarm_service_info{service_name=\"job\",image=\"job:2\",} 1",
                      }));
  EXPECT_EQ(lines_.str(), "");
}

TEST_F(ScrapeReplicaHostTest, FailedListIsLoggedAndGivesNoSamples) {
  const std::string socket = dir_ + "/docker.sock";
  engine_ = FakeEngine::OnUnixSocket(socket, [](const SeenRequest&) { return HttpReply(200); });
  ASSERT_TRUE(ConnectSwarm(ioc_, "unix://" + socket));
  // Destroying the engine closes its connections and removes the socket file, so the list request
  // fails although connecting had succeeded.
  engine_.reset();
  EXPECT_TRUE(Scrape().empty());
  // Searches for the message instead of comparing the whole text, because the logger's pattern
  // adds its own prefix to the line.
  EXPECT_NE(
      lines_.str().find("list services error: Cannot connect to the Docker daemon at unix://" +
                        socket + ". Is the docker daemon running?"),
      std::string::npos)
      << lines_.str();
}

}  // namespace
}  // namespace brannock::metrics
