/*
 * Checks the process collector against the running test process itself: first its descriptors,
 * then the metrics that come out of a registry gather. One table of names, types and help texts
 * serves both halves. The sampled values are then held against each other and the clock, since
 * their exact numbers differ from run to run.
 */
#include "pkg/prom/process_collector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "pkg/prom/registry.h"
#include "test_support.h"

namespace brannock::prom {
namespace {

TEST(ProcessCollectorTest, DescribesAndCollectsTheSevenProcessSeries) {
  const std::map<std::string, std::pair<MetricType, std::string>> want = {
      {"process_cpu_seconds_total",
       {MetricType::kCounter, "Total user and system CPU time spent in seconds."}},
      {"process_open_fds", {MetricType::kGauge, "Number of open file descriptors."}},
      {"process_max_fds", {MetricType::kGauge, "Maximum number of open file descriptors."}},
      {"process_virtual_memory_bytes", {MetricType::kGauge, "Virtual memory size in bytes."}},
      {"process_virtual_memory_max_bytes",
       {MetricType::kGauge, "Maximum amount of virtual memory available in bytes."}},
      {"process_resident_memory_bytes", {MetricType::kGauge, "Resident memory size in bytes."}},
      {"process_start_time_seconds",
       {MetricType::kGauge, "Start time of the process since unix epoch in seconds."}},
  };
  const std::shared_ptr<Collector> collector = NewProcessCollector();
  std::map<std::string, std::string> described;
  for (const auto& desc : collector->Describe()) {
    EXPECT_TRUE(desc->variable_labels.empty());
    described[desc->fq_name] = desc->help;
  }
  EXPECT_EQ(described.size(), want.size());

  Registry registry;
  ASSERT_TRUE(registry.Register(collector));
  // A second collector object is refused because it describes the same descriptors as the first;
  // that it is another object does not matter.
  EXPECT_EQ(registry.Register(NewProcessCollector()).error().message(),
            "duplicate metrics collector registration attempted");

  const GatherResult result = GatherOnce(registry);
  ASSERT_FALSE(result.error) << result.error->message();
  std::map<std::string, double> values;
  for (const MetricFamily& f : result.families) {
    // Fatal on an unknown name, since want.at() below would throw for it.
    ASSERT_TRUE(want.contains(f.name)) << f.name;
    EXPECT_EQ(f.type, want.at(f.name).first) << f.name;
    EXPECT_EQ(f.help, want.at(f.name).second) << f.name;
    EXPECT_EQ(described[f.name], f.help);
    ASSERT_EQ(f.samples.size(), 1u);
    EXPECT_EQ(f.samples[0].size(), 0u);
    values[f.name] = f.samples[0].value();
  }
  // Names outside the table have stopped the test already, so equal sizes mean that each wanted
  // series arrived.
  ASSERT_EQ(values.size(), want.size()) << "a series is missing on Linux";

  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GE(values["process_cpu_seconds_total"], 0);
  EXPECT_GE(values["process_open_fds"], 3);  // standard streams at least
  EXPECT_GE(values["process_max_fds"], values["process_open_fds"]);
  EXPECT_GT(values["process_virtual_memory_bytes"], values["process_resident_memory_bytes"]);
  EXPECT_GT(values["process_resident_memory_bytes"], 0);
  EXPECT_GE(values["process_virtual_memory_max_bytes"], values["process_virtual_memory_bytes"]);
  // The start time has to lie within the last hour, with one second of slack towards the future; a
  // test process running for longer than an hour would fail here.
  EXPECT_LE(values["process_start_time_seconds"], now + 1);
  EXPECT_GT(values["process_start_time_seconds"], now - 3600);
}

}  // namespace
}  // namespace brannock::prom
