#include "pkg/logger/logger.h"

#include <spdlog/logger.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <string>

#include "pkg/logger/fd_sink.h"
#include "pkg/logger/file_rotator.h"
#include "pkg/logger/formatter.h"
#include "pkg/logger/io_util.h"
#include "pkg/logger/level.h"
#include "pkg/logger/text_formatter.h"

namespace brannock::logger {
namespace {

std::atomic<bool> g_report_caller{false};

// The logger's error handler: one line per failed entry, never rate-limited. spdlog calls it
// from inside its catch block and appends the call site to the text it passes; the thrown
// error's own text is the one reported.
void ReportWriteFailure(const std::string& text) {
  std::string reason = text;
  if (std::exception_ptr error = std::current_exception()) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      reason = e.what();
    } catch (...) {
    }
  }
  WriteAll(STDERR_FILENO, "Failed to write to log, " + reason + "\n");
}

std::shared_ptr<spdlog::logger> MakeStderrLogger(bool disable_timestamp) {
  auto sink = std::make_shared<FdSink>(STDERR_FILENO, "/dev/stderr");
  sink->set_formatter(std::make_unique<TextFormatter>(STDERR_FILENO, disable_timestamp));
  auto logger = std::make_shared<spdlog::logger>("", std::move(sink));
  logger->set_level(spdlog::level::info);
  logger->set_error_handler(ReportWriteFailure);
  return logger;
}

// The initial configuration, in place before main runs: whatever logs before InitDefaultLog
// goes to standard error with time stamps instead of spdlog's stock coloured standard output.
[[maybe_unused]] const bool g_initial_logger_installed = [] {
  spdlog::set_default_logger(MakeStderrLogger(/*disable_timestamp=*/false));
  return true;
}();

std::string AsciiLower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

}  // namespace

void SetReportCaller(bool on) { g_report_caller.store(on, std::memory_order_relaxed); }

bool ReportCaller() { return g_report_caller.load(std::memory_order_relaxed); }

void InitDefaultLog() {
  // A fresh logger replaces whatever was installed; no other thread logs yet.
  spdlog::set_default_logger(MakeStderrLogger(/*disable_timestamp=*/false));
  SetReportCaller(false);
  Init(nullptr, "info");
  for (const auto& sink : spdlog::default_logger_raw()->sinks()) {
    sink->set_formatter(std::make_unique<TextFormatter>(STDERR_FILENO, /*disable_timestamp=*/true));
  }
}

void Init(std::shared_ptr<FileRotator> rotator, std::string_view level_text) {
  spdlog::logger* logger = spdlog::default_logger_raw();
  if (rotator) {
    SetReportCaller(true);
    rotator->set_formatter(std::make_unique<Formatter>());
    logger->sinks().assign(1, std::move(rotator));
  }
  const std::string lowered = AsciiLower(level_text);
  if (const auto level = ParseLevel(lowered)) {
    logger->set_level(*level);
    return;
  }
  logger->set_level(spdlog::level::warn);
  BLOG_WARN("unknown log level: {}, use default level: warn", lowered);
  BLOG_WARN("support level is [debug,info,warn]");
}

void WriteStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace brannock::logger
