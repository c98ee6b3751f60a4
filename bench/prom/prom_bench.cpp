// Gather, encode and serve at 10, 1,000 and 10,000 services' worth of samples: per service one
// swarm_service_info{image,service_name} = 1, one swarm_service_desired_replicas{service_name} and
// two swarm_service_tasks{service_name,state}, plus exporter_build_info, as the swarm, tasks and
// build sources emit them. Services are named as a stack deploy names them (`shop_svc-00042`).

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <libdeflate.h>
#include <malloc.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "metrics.pb.h"
#include "pkg/prom/exposition.h"
#include "pkg/prom/gzip.h"
#include "pkg/prom/registry.h"
#include "proto_support.h"
#include "test_support.h"

// While g_tracking is set (BM_ServeMetrics only, so that the other timings stay plain): bytes held
// through operator new (libdeflate's own mallocs are not seen), and the most held since the last
// reset, which the peak_heap counters report. Blocks allocated untracked are freed untracked.
std::atomic<bool> g_tracking{false};
std::atomic<std::size_t> g_live_bytes{0};
std::atomic<std::size_t> g_peak_bytes{0};

void* operator new(std::size_t size) {
  // One leading word marks blocks allocated while tracking.
  constexpr std::size_t kHeader = alignof(std::max_align_t);
  char* block = static_cast<char*>(std::malloc(kHeader + (size == 0 ? 1 : size)));
  if (block == nullptr) throw std::bad_alloc();
  std::size_t tracked = 0;
  if (g_tracking) {
    tracked = malloc_usable_size(block) - kHeader;
    const std::size_t live = g_live_bytes += tracked;
    for (std::size_t peak = g_peak_bytes;
         live > peak && !g_peak_bytes.compare_exchange_weak(peak, live);) {
    }
  }
  std::memcpy(block, &tracked, sizeof tracked);
  return block + kHeader;
}

void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  char* block = static_cast<char*>(p) - alignof(std::max_align_t);
  std::size_t tracked;
  std::memcpy(&tracked, block, sizeof tracked);
  g_live_bytes -= tracked;
  std::free(block);
}

void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace brannock::prom {
namespace {

namespace pb = io::prometheus::client;

struct Service {
  std::string name;
  std::string image;
  double replicas;
};

// Makes its samples afresh at every collection, as the swarm source does from the engine's list.
class SwarmLikeCollector : public Collector {
 public:
  explicit SwarmLikeCollector(int services) {
    std::mt19937_64 random(7);
    for (int i = 0; i < services; ++i) {
      // Images pinned by digest, as a stack deploy leaves them: 64 hex digits that do not
      // compress, which is what makes gzip the costly step of a scrape.
      std::string digest;
      for (int word = 0; word < 4; ++word) digest += fmt::format("{:016x}", random());
      constexpr const char* kStacks[] = {"shop",  "billing", "search",    "auth",
                                         "media", "ops",     "analytics", "mail"};
      services_.push_back({fmt::format("{}_svc-{:05}", kStacks[i % 8], i),
                           "registry.example.com/team/app-" + std::to_string(i % 97) + ":1." +
                               std::to_string(i % 13) + "@sha256:" + digest,
                           static_cast<double>(i % 5)});
    }
    std::shuffle(services_.begin(), services_.end(), std::mt19937(42));  // engine order
  }

  boost::asio::awaitable<void> Collect(Sink& sink) override {
    // As the swarm source does: constant samples straight into the sink's tables.
    for (const Service& s : services_) {
      const std::string_view info[] = {s.name, s.image};
      (void)sink.PutConst(info_, MetricType::kGauge, 1, info);
      const std::string_view count[] = {s.name};
      (void)sink.PutConst(replicas_, MetricType::kGauge, s.replicas, count);
      for (const std::string_view state : {"running", "pending"}) {
        const std::string_view task[] = {s.name, state};
        (void)sink.PutConst(tasks_, MetricType::kGauge, 1, task);
      }
    }
    const std::string_view build[] = {"1.0.0", "", "", "g++ 12.2.0"};
    (void)sink.PutConst(build_, MetricType::kGauge, 1, build);
    co_return;
  }

 private:
  std::vector<Service> services_;
  std::shared_ptr<const Desc> info_ =
      *NewDesc("swarm_service_info", "Information about each service", {"service_name", "image"});
  std::shared_ptr<const Desc> replicas_ =
      *NewDesc("swarm_service_desired_replicas", "Number of replicas requested for this service",
               {"service_name"});
  std::shared_ptr<const Desc> tasks_ =
      *NewDesc("swarm_service_tasks", "Number of tasks of this service by observed state",
               {"service_name", "state"});
  std::shared_ptr<const Desc> build_ = *NewDesc("exporter_build_info", "exporter build info",
                                                {"version", "revision", "branch", "goversion"});
};

std::unique_ptr<Registry> MakeRegistry(int services) {
  auto registry = std::make_unique<Registry>();
  (void)registry->Register(std::make_shared<SwarmLikeCollector>(services));
  return registry;
}

std::vector<MetricFamily> Gathered(int services) {
  auto registry = MakeRegistry(services);
  return RunSync(registry->Gather(std::chrono::steady_clock::now() + kMaxScrapeTimeout)).families;
}

// The swarm-like source alone, filling a sink: the part of BM_Gather that is the source's own.
void BM_Collect(benchmark::State& state) {
  SwarmLikeCollector collector(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Sink sink(std::chrono::steady_clock::now() + kMaxScrapeTimeout);
    RunSync(collector.Collect(sink));
    benchmark::DoNotOptimize(&sink);
  }
  state.SetItemsProcessed(state.iterations() * (4 * state.range(0) + 1));
}

void BM_Gather(benchmark::State& state) {
  auto registry = MakeRegistry(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    GatherResult result =
        RunSync(registry->Gather(std::chrono::steady_clock::now() + kMaxScrapeTimeout));
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * (4 * state.range(0) + 1));
}

template <Format kFormat>
void BM_Encode(benchmark::State& state) {
  const std::vector<MetricFamily> families = Gathered(static_cast<int>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    out.clear();
    Encode(families, kFormat, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}

// The same delimited bytes made by building libprotobuf messages and serializing them: the
// alternative to the hand-written wire encoder.
void BM_EncodeDelimitedViaLibprotobuf(benchmark::State& state) {
  const std::vector<MetricFamily> families = Gathered(static_cast<int>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (const pb::MetricFamily& m : ToMessages(families)) {
      std::size_t size = m.ByteSizeLong();
      while (size >= 0x80) {
        out.push_back(static_cast<char>(size | 0x80));
        size >>= 7;
      }
      out.push_back(static_cast<char>(size));
      m.AppendToString(&out);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}

// gzip of the whole text exposition at the default level: zlib's deflate (Z_DEFAULT_COMPRESSION)
// against libdeflate's whole-buffer compressor at its default level 6.
void BM_GzipZlib(benchmark::State& state) {
  std::string body;
  Encode(Gathered(static_cast<int>(state.range(0))), Format::kText, body);
  std::string out;
  for (auto _ : state) {
    z_stream zs{};
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    out.resize(deflateBound(&zs, body.size()));
    zs.next_in = reinterpret_cast<Bytef*>(body.data());
    zs.avail_in = static_cast<uInt>(body.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) state.SkipWithError("deflate failed");
    out.resize(zs.total_out);
    deflateEnd(&zs);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
  state.counters["gzip_bytes"] = static_cast<double>(out.size());
}

void BM_GzipLibdeflate(benchmark::State& state) {
  std::string body;
  Encode(Gathered(static_cast<int>(state.range(0))), Format::kText, body);
  std::string out;
  for (auto _ : state) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(6);
    out.resize(libdeflate_gzip_compress_bound(c, body.size()));
    const std::size_t n =
        libdeflate_gzip_compress(c, body.data(), body.size(), out.data(), out.size());
    if (n == 0) state.SkipWithError("libdeflate failed");
    out.resize(n);
    libdeflate_free_compressor(c);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
  state.counters["gzip_bytes"] = static_cast<double>(out.size());
}

// What a scrape runs: the thread's kept compressor and scratch buffer.
void BM_Gzip(benchmark::State& state) {
  std::string body;
  Encode(Gathered(static_cast<int>(state.range(0))), Format::kText, body);
  std::size_t size = 0;
  for (auto _ : state) {
    std::optional<std::string> out = Gzip(body);
    if (!out) state.SkipWithError("gzip failed");
    size = out->size();
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
  state.counters["gzip_bytes"] = static_cast<double>(size);
}

// The whole scrape: gather, negotiate, encode and, when accepted, gzip.
void BM_ServeMetrics(benchmark::State& state, const char* accept, const char* accept_encoding) {
  auto registry = MakeRegistry(static_cast<int>(state.range(0)));
  const http::Request request{.method = "GET",
                              .target = "/metrics",
                              .path = "/metrics",
                              .headers = {{"Accept", accept}, {"Accept-Encoding", accept_encoding}},
                              .body = {}};
  MetricsHandler handler(*registry);
  std::size_t body = 0;
  std::size_t peak = 0;
  g_tracking = true;
  for (auto _ : state) {
    const std::size_t before = g_live_bytes;
    g_peak_bytes = before;
    http::Response response;
    RunSync(handler.ServeMetrics(request, response, std::chrono::steady_clock::now()));
    body = response.body.size();
    peak = std::max(peak, g_peak_bytes - before);
    benchmark::DoNotOptimize(response.body.data());
  }
  g_tracking = false;
  state.counters["body_bytes"] = static_cast<double>(body);
  // The most one scrape held at once beyond what was held before it, workspaces included the
  // first time a thread makes them.
  state.counters["peak_heap"] = static_cast<double>(peak);
}

constexpr const char* kText = "text/plain;version=0.0.4";
constexpr const char* kDelimited =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";

#define SIZES Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)

BENCHMARK(BM_Collect)->SIZES;
BENCHMARK(BM_Gather)->SIZES;
BENCHMARK(BM_Encode<Format::kText>)->SIZES;
BENCHMARK(BM_Encode<Format::kProtoDelimited>)->SIZES;
BENCHMARK(BM_EncodeDelimitedViaLibprotobuf)->SIZES;
BENCHMARK(BM_Encode<Format::kProtoCompactText>)->SIZES;
BENCHMARK(BM_GzipZlib)->SIZES;
BENCHMARK(BM_GzipLibdeflate)->SIZES;
BENCHMARK(BM_Gzip)->SIZES;
BENCHMARK_CAPTURE(BM_ServeMetrics, text, kText, "")->SIZES;
BENCHMARK_CAPTURE(BM_ServeMetrics, text_gzip, kText, "gzip")->SIZES;
BENCHMARK_CAPTURE(BM_ServeMetrics, delimited, kDelimited, "")->SIZES;
BENCHMARK_CAPTURE(BM_ServeMetrics, delimited_gzip, kDelimited, "gzip")->SIZES;

}  // namespace
}  // namespace brannock::prom

BENCHMARK_MAIN();
