// exporter: the outcome and duration of each engine request the scrape made, and the failures of
// each since start by reason, every reason shown from the first scrape on (at 0) so that a rate
// sees the first failure. The scrape measures every request alike; this only shows the figures.

#include "internal/metrics/collector.h"

namespace brannock::metrics {
namespace {

struct Families {
  baseMetrics success =
      NewBaseMetrics("exporter_engine_request_success",
                     "Whether this scrape's request to the Docker Engine succeeded", {"call"});
  baseMetrics duration =
      NewBaseMetrics("exporter_engine_request_duration_seconds",
                     "Duration of this scrape's request to the Docker Engine", {"call"});
  baseMetrics failures =
      NewBaseMetrics("exporter_engine_request_failures_total",
                     "Failed requests to the Docker Engine since start, by reason",
                     {"call", "reason"}, prom::MetricType::kCounter);
};

class Scrape final : public CollectorScrape {
 public:
  explicit Scrape(const Families& f) : f_(f) {}

  void Emit(prom::Sink& sink, const ScrapeLists& lists) override {
    for (const RequestOutcome& request : lists.requests) {
      const std::string_view call[] = {kEngineListNames[static_cast<std::size_t>(request.list)]};
      f_.success.collect(sink, request.success ? 1 : 0, call);
      f_.duration.collect(sink, request.seconds, call);
      for (std::size_t reason = 0; reason < kFailureReasons; ++reason) {
        f_.failures.collect(sink, static_cast<double>(request.failures[reason]),
                            {call[0], kFailureReasonNames[reason]});
      }
    }
  }

 private:
  const Families& f_;
};

class Exporter final : public SwarmCollector {
 public:
  ListNeeds Needs() const override { return {}; }
  std::unique_ptr<CollectorScrape> Begin() const override {
    return std::make_unique<Scrape>(families_);
  }

 private:
  Families families_;
};

}  // namespace

std::unique_ptr<SwarmCollector> NewExporterCollector(const CollectorOptions&) {
  return std::make_unique<Exporter>();
}

}  // namespace brannock::metrics
