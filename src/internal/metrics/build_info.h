#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "internal/metrics/base_metrics.h"
#include "pkg/prom/collector.h"

namespace brannock::metrics {

// The build information source: one constant sample per collection, value 1, labelled with the
// build values Version, Revision, Branch and ToolchainVersion in the order of its labels.
class BuildInfo : public prom::Collector {
 public:
  explicit BuildInfo(baseMetrics metrics) : metrics_(std::move(metrics)) {}

  // Throws when the sample cannot be made (a build value that is not UTF-8).
  boost::asio::awaitable<void> Collect(prom::Sink& sink) override;

 private:
  baseMetrics metrics_;
};

std::shared_ptr<BuildInfo> NewBuildInfo(std::string name, std::string help,
                                        std::vector<std::string> labels);

}  // namespace brannock::metrics
