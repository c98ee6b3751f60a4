/*
 * Tests exporter::Registry when it is registered as a single collector in a prom::Registry, which
 * then gathers from the sources inside it. FakeSource yields a set number of samples and may throw
 * afterwards, and the fixture's Gather drives the gathering coroutine to its end on a private
 * io_context. The fixture also points spdlog's default logger at log_, so a test can compare the
 * logged text.
 */
#include "internal/exporter/registry.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <sstream>
#include <stdexcept>

#include "pkg/prom/registry.h"

namespace brannock::exporter {
namespace {

namespace net = boost::asio;

// Emits the given samples, then throws when `fault` is set.
class FakeSource : public Metric {
 public:
  FakeSource(std::string name, int count, bool fault) : name_(std::move(name)), count_(count), fault_(fault) {}

  boost::asio::awaitable<void> Collect(prom::Sink& sink) override {
    auto desc = std::make_shared<prom::Desc>(prom::Desc{name_, "help", {"n"}});
    for (int i = 0; i < count_; ++i) {
      // The label value is the index, so two samples of one source never collide: a count of 2
      // gives n="0" and n="1". The view in `values` points into this string, which lives until
      // PutConst has returned.
      const std::string value = std::to_string(i);
      const std::string_view values[] = {value};
      EXPECT_TRUE(sink.PutConst(desc, prom::MetricType::kGauge, i, values));
    }
    // Thrown after the loop, so this source's samples have already gone to the sink.
    if (fault_) throw std::runtime_error("boom in " + name_);
    co_return;
  }

 private:
  std::string name_;
  int count_;
  bool fault_;
};

class ProgramRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    // Level and text only: without a time stamp the log line can be compared exactly.
    sink->set_pattern("%l %v");
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
  }

  prom::GatherResult Gather(prom::Registry& registry) {
    net::io_context ioc;
    auto future = net::co_spawn(
        ioc, registry.Gather(std::chrono::steady_clock::now() + std::chrono::seconds(5)),
        net::use_future);
    // The coroutine runs only inside run(), which returns once it has finished. Calling get()
    // first would block for good, as this is the only thread.
    ioc.run();
    return future.get();
  }

  std::ostringstream log_;
};

TEST_F(ProgramRegistryTest, FaultKeepsEarlierSamplesAndNextSourceRuns) {
  auto program = std::make_shared<Registry>();
  program->Register(std::make_shared<FakeSource>("b_first", 2, true));
  program->Register(std::make_shared<FakeSource>("a_second", 1, false));
  prom::Registry registry;
  ASSERT_TRUE(registry.Register(program));

  auto result = Gather(registry);
  ASSERT_FALSE(result.error) << result.error->message();
  ASSERT_EQ(result.families.size(), 2u);
  EXPECT_EQ(result.families[0].name, "a_second");  // sorted by name, not by registration
  EXPECT_EQ(result.families[1].name, "b_first");
  EXPECT_EQ(result.families[1].samples.size(), 2u);
  EXPECT_EQ(log_.str(), "warning collector panic recovered: boom in b_first\n");
}

TEST_F(ProgramRegistryTest, SameSampleFromTwoSourcesFailsTheGather) {
  auto program = std::make_shared<Registry>();
  // Both sources emit dup with n="0", so name and labels are equal.
  program->Register(std::make_shared<FakeSource>("dup", 1, false));
  program->Register(std::make_shared<FakeSource>("dup", 1, false));
  prom::Registry registry;
  ASSERT_TRUE(registry.Register(program));

  auto result = Gather(registry);
  ASSERT_TRUE(result.error);
  EXPECT_TRUE(result.error->message().starts_with("collected metric \"dup\" { label:"))
      << result.error->message();
  EXPECT_TRUE(result.error->message().ends_with("} was collected before with the same name and label values"))
      << result.error->message();
}

TEST_F(ProgramRegistryTest, EmptyRegistryIsAcceptedAndGathersNothing) {
  prom::Registry registry;
  ASSERT_TRUE(registry.Register(std::make_shared<Registry>()));
  ASSERT_TRUE(registry.Register(std::make_shared<Registry>()));  // describes nothing: unchecked
  auto result = Gather(registry);
  EXPECT_FALSE(result.error);
  EXPECT_TRUE(result.families.empty());
}

TEST_F(ProgramRegistryTest, SnapshotIsNotChangedByLaterRegistration) {
  Registry program;
  program.Register(std::make_shared<FakeSource>("a", 1, false));
  // Holds one source; the second registration shows only in a fresh GetMetrics call, which returns
  // two.
  auto snapshot = program.GetMetrics();
  program.Register(std::make_shared<FakeSource>("b", 1, false));
  EXPECT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(program.GetMetrics().size(), 2u);
}

}  // namespace
}  // namespace brannock::exporter
