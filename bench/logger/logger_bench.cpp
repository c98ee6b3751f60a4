// Cost of one log entry on the service path: formatted and written to the rotating log file, and
// dropped by the level test. Run: build/bench/logger/logger_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "pkg/logger/file_rotator.h"
#include "pkg/logger/formatter.h"
#include "pkg/logger/log.h"
#include "pkg/logger/logger.h"

namespace {

using namespace std::chrono_literals;

// A temporary log directory with the service logger installed at `level`.
class ServiceLog {
 public:
  explicit ServiceLog(const char* level) {
    std::string pattern = "/tmp/brannock-logger-bench-XXXXXX";
    dir_ = ::mkdtemp(pattern.data());
    brannock::logger::InitDefaultLog();
    // Large enough that a run never rotates: this measures the steady state.
    brannock::logger::Init(
        brannock::logger::NewFileRotator(dir_ + "/brannock.log", 1'000'000'000'000, 24h), level);
  }
  ~ServiceLog() {
    brannock::logger::InitDefaultLog();
    std::filesystem::remove_all(dir_);
  }

 private:
  std::string dir_;
};

void BM_LogLineToRotatingFile(benchmark::State& state) {
  ServiceLog log("info");
  std::int64_t n = 0;
  for (auto _ : state) BLOG_INFO("service received signal: {} ({})", "terminated", ++n);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLineToRotatingFile);

void BM_DroppedDebugLine(benchmark::State& state) {
  ServiceLog log("info");
  std::int64_t n = 0;
  for (auto _ : state) {
    BLOG_DEBUG("rate limited request {} from {}", ++n, "127.0.0.1");
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_DroppedDebugLine);

// The floor under BM_LogLineToRotatingFile: one write(2) of a line of the same length to an
// appended file in the same kind of directory, with no logger at all.
void BM_RawWriteOfALine(benchmark::State& state) {
  std::string pattern = "/tmp/brannock-logger-bench-XXXXXX";
  const std::string dir = ::mkdtemp(pattern.data());
  const int fd =
      ::open((dir + "/raw.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const std::string line =
      "[INFO] 2025-03-04T10:15:30.123456789+08:00  [/work/main/bench/logger/logger_bench.cpp:52]:  "
      "service received signal: terminated (123456)\n";
  for (auto _ : state) benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  ::close(fd);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RawWriteOfALine);

// Formatting alone, to tell the formatter's share from the write(2).
void BM_FormatLine(benchmark::State& state) {
  brannock::logger::Formatter formatter;
  brannock::logger::Entry entry;
  entry.level = spdlog::level::info;
  entry.message = "service received signal: terminated";
  entry.caller = spdlog::source_loc{"/work/main/src/pkg/utils/signals.cpp", 42, "HandleSignals"};
  spdlog::memory_buf_t buf;
  for (auto _ : state) {
    entry.time = std::chrono::system_clock::now();
    buf.clear();
    formatter.Format(entry, buf);
    benchmark::DoNotOptimize(buf.data());
  }
}
BENCHMARK(BM_FormatLine);

}  // namespace

BENCHMARK_MAIN();
