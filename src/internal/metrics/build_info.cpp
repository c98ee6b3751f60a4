/*
 * Emits the build values as labels of one sample with the constant value 1.
 */
#include "internal/metrics/build_info.h"

#include "version/version.h"

namespace brannock::metrics {

boost::asio::awaitable<void> BuildInfo::Collect(prom::Sink& sink) {
  // Values pair with label names by position, so NewBuildInfo needs four names in this order.
  metrics_.collect(
      sink, 1, {version::Version, version::Revision, version::Branch, version::ToolchainVersion});
  // Makes this function a coroutine, as nothing in it is awaited.
  co_return;
}

std::shared_ptr<BuildInfo> NewBuildInfo(std::string name, std::string help,
                                        std::vector<std::string> labels) {
  return std::make_shared<BuildInfo>(
      NewBaseMetrics(std::move(name), std::move(help), std::move(labels)));
}

}  // namespace brannock::metrics
