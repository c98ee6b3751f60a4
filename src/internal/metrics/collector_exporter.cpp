// exporter: the outcome and duration of each list request the scrape made, and the failures of
// each since start by reason, every reason shown from the first scrape on (at 0) so that a rate
// sees the first failure. The scrape measures every request alike; this only shows the figures.

#include "internal/metrics/collector.h"

namespace brannock::metrics {
namespace {

class Scrape final : public CollectorScrape {
 public:
  explicit Scrape(const RequestFamilies& f) : f_(f) {}

  void Emit(prom::Sink& sink, const ScrapeLists& lists) override {
    for (const RequestOutcome& request : lists.requests) f_.Collect(sink, request);
  }

 private:
  const RequestFamilies& f_;
};

class Exporter final : public SwarmCollector {
 public:
  explicit Exporter(const RequestFamilies& families) : families_(families) {}

  ListNeeds Needs() const override { return {}; }
  std::unique_ptr<CollectorScrape> Begin() const override {
    return std::make_unique<Scrape>(families_);
  }

 private:
  const RequestFamilies& families_;
};

}  // namespace

std::unique_ptr<SwarmCollector> NewExporterCollector(const CollectorOptions& options) {
  return std::make_unique<Exporter>(*options.requests);
}

}  // namespace brannock::metrics
