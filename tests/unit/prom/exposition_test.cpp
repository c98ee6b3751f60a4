/*
 * Tests how a scrape is answered: Negotiate picks the format from the Accept header, AcceptsGzip
 * decides on compression, and MetricsHandler::ServeMetrics gathers a registry, encodes it and
 * fills the response. The ServeMetricsTest fixture holds a registry with 50 fixed gauges and a
 * probe that records the gather's deadline. Its Serve method turns the timeout header into a
 * deadline and runs the handler, and Expected encodes a second gather of the same registry to
 * compare with.
 */
#include "pkg/prom/exposition.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "gunzip.h"
#include "pkg/prom/registry.h"
#include "test_support.h"

namespace brannock::prom {
namespace {

constexpr std::string_view kTextType = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kDelimitedType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited";

// A macro and not a constant, because the tables join it to the text around it as adjacent string
// literals.
#define PROTO "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily"

TEST(NegotiateTest, ChoosesByQualityThenHeaderOrder) {
  struct Case {
    const char* accept;
    Format want;
  };
  // Text is the answer when no element matches, as for an empty header or OpenMetrics alone. A
  // match wins over that fallback even at quality 0: with text/plain version 2.0.0 at q=1 and
  // delimited at q=0, the first element does not match, so the second decides.
  const Case cases[] = {
      {"", Format::kText},
      {"text/plain", Format::kText},
      {"text/plain; version=0.0.4", Format::kText},
      {PROTO "; encoding=delimited", Format::kProtoDelimited},
      {PROTO "; encoding=text", Format::kProtoText},
      {PROTO "; encoding=compact-text", Format::kProtoCompactText},
      {"application/openmetrics-text; version=1.0.0", Format::kText},
      {"application/openmetrics-text; version=1.0.0," PROTO ";encoding=text", Format::kProtoText},
      // Quality decides, the header order breaks ties, and q=0 still counts.
      {PROTO ";encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3", Format::kProtoDelimited},
      {PROTO ";encoding=delimited;q=0.3,text/plain;version=0.0.4;q=0.7", Format::kText},
      {"text/plain;q=0.5," PROTO ";encoding=delimited", Format::kProtoDelimited},
      {PROTO ";encoding=compact-text," PROTO ";encoding=delimited", Format::kProtoCompactText},
      {PROTO ";encoding=text;q=0.2," PROTO ";encoding=delimited;q=0.2", Format::kProtoText},
      {PROTO ";encoding=delimited;q=0", Format::kProtoDelimited},
      {"text/plain;version=2.0.0;q=1," PROTO ";encoding=delimited;q=0", Format::kProtoDelimited},
      // Elements that never match are passed over.
      {"text/plain; version=1.0.0," PROTO "; encoding=delimited", Format::kProtoDelimited},
      {"*/*," PROTO ";encoding=delimited;q=0.1", Format::kProtoDelimited},
      {"*," PROTO ";encoding=text;q=0.1", Format::kProtoText},
      {"application/*;proto=io.prometheus.client.MetricFamily;encoding=delimited", Format::kText},
      {"text/*;q=1," PROTO ";encoding=text;q=0.1", Format::kProtoText},
      {"application/vnd.google.protobuf;encoding=delimited," PROTO ";encoding=text;q=0.5",
       Format::kProtoText},
      {PROTO ";encoding=json," PROTO ";encoding=compact-text;q=0.1", Format::kProtoCompactText},
      {"text/plain/x," PROTO ";encoding=delimited;q=0.1", Format::kProtoDelimited},
      // Case-sensitive everywhere.
      {"Application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited",
       Format::kText},
      {PROTO ";encoding=Delimited," PROTO ";encoding=text;q=0.5", Format::kProtoText},
      {"TEXT/PLAIN," PROTO ";encoding=text;q=0.5", Format::kProtoText},
      // Blanks around elements, types and parameters; the last of a repeated parameter counts.
      {"  application / vnd.google.protobuf ; proto = io.prometheus.client.MetricFamily ; "
       "encoding = delimited  ",
       Format::kProtoDelimited},
      {PROTO ";encoding=text;encoding=delimited", Format::kProtoDelimited},
      // An unreadable quality is 0.
      {PROTO ";encoding=delimited;q=abc," PROTO ";encoding=text;q=0.1", Format::kProtoText},
      {PROTO ";encoding=delimited;q=0.1;flag," PROTO ";encoding=text;q=0.05",
       Format::kProtoDelimited},
  };
  for (const Case& c : cases) EXPECT_EQ(Negotiate(c.accept), c.want) << c.accept;
}

TEST(AcceptsGzipTest, MatchesGzipElementsOnly) {
  struct Case {
    const char* header;
    bool want;
  };
  // An element has to be exactly `gzip` or start with `gzip;` once the blanks around it are gone,
  // so `gzip ;q=1` fails on the blank before the semicolon. The quality is not looked at:
  // `gzip;q=0` still counts as accepted.
  const Case cases[] = {
      {"gzip", true},
      {"gzip, deflate", true},
      {"deflate,\tgzip ", true},
      {"gzip;q=0", true},
      {"br, gzip;q=0.5", true},
      {"", false},
      {"GZIP", false},
      {"x-gzip", false},
      {"gzipped", false},
      {"gzip ;q=1", false},
      {"*", false},
      {"deflate", false},
  };
  for (const Case& c : cases) EXPECT_EQ(AcceptsGzip(c.header), c.want) << c.header;
}

// Records the deadline it is handed.
class DeadlineProbe : public Collector {
 public:
  // Puts no samples in the sink, so the probe does not show up in the bodies that other tests
  // compare.
  boost::asio::awaitable<void> Collect(Sink& sink) override {
    deadline = sink.deadline();
    co_return;
  }
  // Overwritten by each gather, including the one Expected makes, so it has to be read right after
  // the Serve call it belongs to.
  std::chrono::steady_clock::time_point deadline;
};

class ServeMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto desc = MakeDesc("swarm_service_desired_replicas",
                               "Number of replicas requested for this service", {"service_name"});
    std::vector<Metric> metrics;
    for (int i = 0; i < 50; ++i)
      metrics.push_back(Gauge(desc, {{"service_name", "s" + std::to_string(i)}}, i));
    ASSERT_TRUE(registry_.Register(std::make_shared<FixedCollector>(std::move(metrics))));
    ASSERT_TRUE(registry_.Register(probe_));
  }

  // Takes a response to start from, so that a test can hand in headers already set and see what
  // the handler does with them.
  http::Response Serve(http::HeaderList headers, http::Response response = {}) {
    http::Request request{.method = "GET",
                          .target = "/metrics",
                          .path = "/metrics",
                          .headers = std::move(headers),
                          .body = {}};
    // As the server does: the deadline counts from the request's arrival.
    const auto deadline = std::chrono::steady_clock::now() +
                          ScrapeTimeout(request.Header("X-Prometheus-Scrape-Timeout-Seconds"));
    // The handler fills `response` from a coroutine, which has to finish before the response is
    // returned. No AnswerMargin is taken off the deadline here, so the probe sees the full scrape
    // timeout.
    RunSync(handler_.ServeMetrics(request, response, deadline));
    return response;
  }

  // Gathers again, apart from the handler; the collectors give the same samples each time, so the
  // bodies can be compared byte for byte.
  std::string Expected(Format format) {
    std::string out;
    Encode(GatherOnce(registry_).families, format, out);
    return out;
  }

  // Declared before handler_, which is initialised from it. SetUp adds the collectors after the
  // handler exists, and the handler still serves them.
  Registry registry_;
  MetricsHandler handler_{registry_};
  std::shared_ptr<DeadlineProbe> probe_ = std::make_shared<DeadlineProbe>();
};

TEST_F(ServeMetricsTest, AnswersInTheNegotiatedFormat) {
  http::Response r = Serve({});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), kTextType);
  EXPECT_EQ(r.Header("Content-Encoding"), "");
  EXPECT_EQ(r.body, Expected(Format::kText));

  r = Serve({{"Accept", PROTO ";encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3"}});
  EXPECT_EQ(r.Header("Content-Type"), kDelimitedType);
  EXPECT_EQ(r.body, Expected(Format::kProtoDelimited));
}

TEST_F(ServeMetricsTest, CompressesWhenGzipIsAccepted) {
  for (const char* accept_encoding : {"gzip, deflate", "GZIP", "x-gzip"}) {
    const http::Response r = Serve({{"Accept-Encoding", accept_encoding}});
    EXPECT_EQ(r.status, 200);
    // AcceptsGzip has its own table for these outcomes: only the first of the three headers is
    // accepted, so the other two must give the plain body.
    if (AcceptsGzip(accept_encoding)) {
      EXPECT_EQ(r.Header("Content-Encoding"), "gzip");
      EXPECT_EQ(Gunzip(r.body), Expected(Format::kText));
      EXPECT_LT(r.body.size(), Expected(Format::kText).size());
    } else {
      EXPECT_EQ(r.Header("Content-Encoding"), "") << accept_encoding;
      EXPECT_EQ(r.body, Expected(Format::kText));
    }
  }
}

// A registry of `services` info samples whose images end in digests that do not compress.
std::unique_ptr<Registry> DigestRegistry(int services) {
  const auto desc =
      MakeDesc("swarm_service_info", "Information about each service", {"service_name", "image"});
  // Seeded with the count, so a given size gives the same digests in each run.
  std::mt19937_64 random(services);
  std::vector<Metric> metrics;
  for (int i = 0; i < services; ++i) {
    std::string digest;
    for (int word = 0; word < 4; ++word) digest += std::to_string(random());
    metrics.push_back(Gauge(
        desc, {{"service_name", "s" + std::to_string(i)}, {"image", "app@sha256:" + digest}}, 1));
  }
  auto registry = std::make_unique<Registry>();
  // ASSERT_TRUE returns without a value, so it can't be used in a function that returns a pointer.
  EXPECT_TRUE(registry->Register(std::make_shared<FixedCollector>(std::move(metrics))));
  return registry;
}

// Hundreds of KiB, much of it digests that do not compress: the compressor has to emit several
// blocks, some of them stored or barely shrunk, and still make one valid member. The scrapes of
// one thread share its compressor and output buffer, so a small scrape after a large one must
// still get exactly its own member.
TEST(ServeMetricsGzipTest, LargeAndSmallBodiesOnOneThreadEachRoundTrip) {
  // Small after large, then large again, then nothing: bytes left in the shared buffer from 4000
  // services would show up in the body for 3 or 0.
  for (const int services : {4000, 3, 4000, 0}) {
    SCOPED_TRACE(services);
    const auto registry = DigestRegistry(services);
    http::Request request{.method = "GET",
                          .target = "/metrics",
                          .path = "/metrics",
                          .headers = {{"Accept-Encoding", "gzip"}},
                          .body = {}};
    http::Response response;
    MetricsHandler handler(*registry);
    RunSync(handler.ServeMetrics(request, response, std::chrono::steady_clock::now()));
    std::string plain;
    Encode(GatherOnce(*registry).families, Format::kText, plain);
    // Keeps the large case large: with much shorter samples the compressor might no longer need
    // several blocks.
    if (services > 1000) {
      ASSERT_GT(plain.size(), 400'000u);
    }
    EXPECT_EQ(response.Header("Content-Encoding"), "gzip");
    EXPECT_EQ(Gunzip(response.body), plain);
  }
}

TEST_F(ServeMetricsTest, GatherErrorIsAPlainUncompressed500) {
  const auto desc = MakeDesc("swarm_service_desired_replicas",
                             "Number of replicas requested for this service", {"service_name"});
  // Same name, help and label value as a gauge from SetUp, so registration succeeds and the clash
  // comes up only in the gather.
  ASSERT_TRUE(registry_.Register(
      std::make_shared<FixedCollector>(std::vector{Gauge(desc, {{"service_name", "s1"}}, 1)})));
  http::Response before;
  // A Content-Encoding set beforehand has to be gone from the error answer, whose body is plain
  // text; a client would otherwise try to unzip it.
  before.SetHeader("Content-Encoding", "gzip");
  const http::Response r =
      Serve({{"Accept-Encoding", "gzip"}, {"Accept", PROTO ";encoding=delimited"}}, before);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Header("Content-Encoding"), "");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.body,
            "An error has occurred while serving metrics:\n\n"
            R"(collected metric "swarm_service_desired_replicas" { label:<name:"service_name" )"
            R"(value:"s1" > gauge:<value:1 > } was collected before with the same name and label )"
            "values\n");
}

TEST_F(ServeMetricsTest, GatherDeadlineFollowsTheScrapeTimeoutUpToTheCeiling) {
  using std::chrono::milliseconds;
  struct Case {
    const char* header;  // nullptr: not sent
    milliseconds want;
  };
  // A readable positive number of seconds is used, fractions included, up to kMaxScrapeTimeout:
  // 119.9 gives 119'900 ms and 500 gives the ceiling. Zero, a negative, nan, inf, other text, a
  // trailing unit as in 10s and a missing header all fall back to the ceiling.
  const Case cases[] = {
      {"10", milliseconds(10'000)}, {"0.5", milliseconds(500)},   {"119.9", milliseconds(119'900)},
      {"500", kMaxScrapeTimeout},   {nullptr, kMaxScrapeTimeout}, {"0", kMaxScrapeTimeout},
      {"-3", kMaxScrapeTimeout},    {"abc", kMaxScrapeTimeout},   {"10s", kMaxScrapeTimeout},
      {"nan", kMaxScrapeTimeout},   {"inf", kMaxScrapeTimeout},
  };
  for (const Case& c : cases) {
    http::HeaderList headers;
    if (c.header != nullptr) headers.emplace_back("X-Prometheus-Scrape-Timeout-Seconds", c.header);
    // Serve reads the clock itself at some moment between `before` and `after`, so the deadline
    // can only be pinned to the span between those two times, each with the wanted timeout added.
    const auto before = std::chrono::steady_clock::now();
    Serve(std::move(headers));
    const auto after = std::chrono::steady_clock::now();
    EXPECT_GE(probe_->deadline, before + c.want) << (c.header ? c.header : "absent");
    EXPECT_LE(probe_->deadline, after + c.want) << (c.header ? c.header : "absent");
  }
}

// The gather's deadline is the scraper's less this margin: enough to encode and send the answer
// (a large swarm's takes tens of milliseconds), never most of a short timeout.
TEST(AnswerMarginTest, IsHalfASecondOrAQuarterOfAShorterTimeout) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  // The smaller of 500 ms and a quarter of the timeout. The two meet at 2000 ms, where a quarter
  // is 500; 1000 ms gives 250. The 1 ms case gives 250 microseconds, which whole milliseconds
  // would cut to 0.
  const std::pair<milliseconds, microseconds> cases[] = {
      {milliseconds(120'000), milliseconds(500)}, {milliseconds(10'000), milliseconds(500)},
      {milliseconds(2'000), milliseconds(500)},   {milliseconds(1'000), milliseconds(250)},
      {milliseconds(200), milliseconds(50)},      {milliseconds(1), microseconds(250)},
  };
  for (const auto& [timeout, want] : cases) {
    EXPECT_EQ(AnswerMargin(timeout), want) << timeout.count() << " ms";
  }
}

}  // namespace
}  // namespace brannock::prom
