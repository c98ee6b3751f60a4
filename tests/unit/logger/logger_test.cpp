/*
 * Checks logging end to end: macros and LogOutput write through the start-up logger to standard
 * error, or through Init and a file rotator to a log file that is read back and parsed. The
 * fixture captures standard error and returns to the start-up configuration around each of its
 * tests, because the default logger is shared by the whole process. Covered are level names and
 * their fallback, caller locations, failed writes, and rotation under several threads.
 */
#include "pkg/logger/logger.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/logger/file_rotator.h"
#include "pkg/logger/log.h"
#include "test_support.h"

namespace brannock::logger {
namespace {

using namespace std::chrono_literals;
using testing::FdCapture;
using testing::Lines;
using testing::ReadFile;
using testing::TempDir;

// One line of the log file, taken apart.
struct LogLine {
  std::string level;
  std::string time;
  std::string caller;  // "file:line", empty when the line has no caller block
  std::string message;
};

// Splits "[LEVEL] TIME  [FILE:LINE]:  MESSAGE", where the caller block may be absent. The double
// space marks the end of the time. The line must not be empty, since its first character is read
// at once; a line of another shape records a failure and yields empty parts.
LogLine Parse(const std::string& line) {
  LogLine parsed;
  const auto level_end = line.find("] ");
  const auto time_end = line.find("  ", level_end);
  if (line.front() != '[' || level_end == std::string::npos || time_end == std::string::npos) {
    ADD_FAILURE() << "not a log line: " << line;
    return parsed;
  }
  parsed.level = line.substr(1, level_end - 1);
  parsed.time = line.substr(level_end + 2, time_end - level_end - 2);
  std::string rest = line.substr(time_end + 2);
  if (rest.starts_with("[")) {
    const auto caller_end = rest.find("]:  ");
    parsed.caller = rest.substr(1, caller_end - 1);
    // Cuts just behind the closing bracket, so that with or without a caller the rest starts with
    // the colon and two spaces checked below.
    rest = rest.substr(caller_end + 1);
  }
  EXPECT_TRUE(rest.starts_with(":  ")) << line;
  parsed.message = rest.substr(3);
  return parsed;
}

// The entries of a log file; the empty line after a message that ends in a line feed is skipped.
std::vector<LogLine> ParseFile(const std::string& path) {
  std::vector<LogLine> lines;
  // A file that does not exist counts as empty, so a test that expects no entries gets an empty
  // list whether or not the file was ever created.
  for (const std::string& line : Lines(ReadFile(path).value_or(""))) {
    if (!line.empty()) lines.push_back(Parse(line));
  }
  return lines;
}

std::vector<std::string> Messages(const std::vector<LogLine>& lines) {
  std::vector<std::string> messages;
  for (const LogLine& line : lines) messages.push_back(line.message);
  return messages;
}

// Standard error is captured for every test; each starts from the start-up configuration.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With descriptor 2 on a regular file instead of a terminal, the start-up logger writes its
    // plain key=value form, which the tests compare literally.
    stderr_ = std::make_unique<FdCapture>(2);
    InitDefaultLog();
  }
  void TearDown() override {
    InitDefaultLog();  // drops the rotator before its directory goes
    stderr_.reset();
  }
  // The log directory is not created by the fixture, so a test that finds entries here also shows
  // that it is made on demand.
  std::string Base() const { return dir_ / "log/brannock.log"; }

  TempDir dir_;
  std::unique_ptr<FdCapture> stderr_;
};

// Runs without the fixture, whose SetUp would call InitDefaultLog; after that call lines carry no
// time stamp, as the next test expects.
TEST(InitialLoggerTest, WritesTimeStampedKeyValueLinesBeforeStartUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, as at program start
  const char* want =
      R"re(^time="[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})" )re"
      R"re(level=info msg="early bird")re";
  EXPECT_EXIT(
      {
        BLOG_INFO("early {}", "bird");
        std::_Exit(0);  // no flush on the way out: the entry must already be written
      },
      ::testing::ExitedWithCode(0), want);
}

TEST_F(LoggerTest, StartUpLoggerWritesKeyValueLinesAtInfo) {
  BLOG_INFO("{} version: {}\n", "brannock", "1.0.0");
  BLOG_DEBUG("dropped at info");
  BLOG_WARN("Failed to read config: {}", "open x: no such file or directory");
  BLOG_ERROR("SetUp error: {}", "unhandled size name: ten");
  // The debug entry is missing because it lies below info. Line feeds inside a message are escaped
  // within the quotes, so each entry stays on one line.
  EXPECT_EQ(stderr_->Text(),
            "level=info msg=\"brannock version: 1.0.0\\n\"\n"
            "level=warning msg=\"Failed to read config: open x: no such file or directory\"\n"
            "level=error msg=\"SetUp error: unhandled size name: ten\"\n");
}

TEST_F(LoggerTest, LevelNamesAndTheirFallback) {
  struct Case {
    std::string text;
    spdlog::level::level_enum level;
    std::vector<std::string> messages;  // what the file receives
  };
  // Both notices are themselves warnings, so they pass the fallback level and come before the
  // test's own entries. The first one quotes the lower-cased text, not the text as given.
  auto fallback = [](const std::string& lowered) {
    return std::vector<std::string>{"unknown log level: " + lowered + ", use default level: warn",
                                    "support level is [debug,info,warn]", "e", "w"};
  };
  // Case is ignored but spaces are not trimmed, so " info" falls back. So do "warning" and
  // "error", although they name real severities: only debug, info and warn are accepted.
  const std::vector<Case> cases = {
      {"INFO", spdlog::level::info, {"e", "w", "i"}},
      {"Debug", spdlog::level::debug, {"e", "w", "i", "d"}},
      {"warn", spdlog::level::warn, {"e", "w"}},
      {" info", spdlog::level::warn, fallback(" info")},
      {"WARNING", spdlog::level::warn, fallback("warning")},
      {"error", spdlog::level::warn, fallback("error")},
      {"", spdlog::level::warn, fallback("")},
  };
  for (const Case& c : cases) {
    // Lets go of the previous round's rotator before its directory is deleted, so each round
    // starts with a new file.
    InitDefaultLog();
    std::filesystem::remove_all(dir_.path() + "/log");
    Init(NewFileRotator(Base(), 1'000'000, 1h), c.text);
    EXPECT_EQ(spdlog::default_logger_raw()->level(), c.level) << c.text;
    // Logged from most to least severe, so each level keeps a leading part of e, w, i, d.
    BLOG_ERROR("e");
    BLOG_WARN("w");
    BLOG_INFO("i");
    BLOG_DEBUG("d");
    const std::vector<LogLine> lines = ParseFile(Base());
    EXPECT_EQ(Messages(lines), c.messages) << "level text '" << c.text << "'";
    if (c.messages.size() > 2 && c.messages[1].starts_with("support")) {
      for (int i : {0, 1}) {
        EXPECT_EQ(lines[i].level, "WARNING");
        // Logged by the set-up code itself, which names its own location.
        EXPECT_TRUE(lines[i].caller.starts_with("/")) << lines[i].caller;
        EXPECT_NE(lines[i].caller.find("src/pkg/logger/logger.cpp:"), std::string::npos)
            << lines[i].caller;
      }
    }
  }
  EXPECT_EQ(stderr_->Text(), "") << "the log file is the only output";
}

TEST_F(LoggerTest, ServiceLinesCarryLevelTimeAndTheLoggingStatement) {
  Init(NewFileRotator(Base(), 1'000'000, 1h), "info");
  // Must stay directly above the BLOG_WARN statement; a line put between them would make the
  // expected caller wrong.
  const int line = __LINE__ + 1;
  BLOG_WARN("Server shutdown {}", "timed out");
  BLOG_INFO("swarm host: {}\n", "unix:///var/run/docker.sock");
  const std::vector<std::string> raw = Lines(*ReadFile(Base()));
  // Three lines from two entries: the second message's own line feed adds an empty one. The
  // assertion stops the test here because raw[0] and raw[2] are read below.
  ASSERT_EQ(raw.size(), 3u);
  const LogLine parsed = Parse(raw[0]);
  EXPECT_EQ(parsed.level, "WARNING");
  EXPECT_EQ(parsed.caller, std::string(__FILE__) + ":" + std::to_string(line));
  EXPECT_EQ(parsed.message, "Server shutdown timed out");
  // A stamp has at least 20 characters, as in 2025-03-04T10:15:30Z, with T at index 10. The size
  // test keeps a short text from being indexed past its end.
  EXPECT_EQ(parsed.time.size() >= 20 ? parsed.time[10] : '\0', 'T') << parsed.time;
  EXPECT_EQ(raw[2], "") << "a message's own line feed leaves an empty line";
}

TEST_F(LoggerTest, LogOutputWritesStandardOutputWhateverTheLevel) {
  struct Case {
    const char* level;
    bool logged;
  };
  for (const Case c : {Case{"warn", false}, Case{"info", true}}) {
    InitDefaultLog();
    std::filesystem::remove_all(dir_.path() + "/log");
    Init(NewFileRotator(Base(), 1'000'000, 1h), c.level);
    FdCapture out(1);
    LogOutput("Shutting down server...");
    LogOutput("{} + {} = {}\n", 1, 2, 3);
    // Must be read before Release, which closes the temporary file behind the capture.
    const std::string printed = out.Text();
    out.Release();  // before any failure is reported there
    EXPECT_EQ(printed, "Shutting down server...1 + 2 = 3\n") << c.level;
    const std::vector<LogLine> lines = ParseFile(Base());
    if (!c.logged) {
      EXPECT_TRUE(lines.empty()) << c.level;
      continue;
    }
    EXPECT_EQ(Messages(lines), (std::vector<std::string>{"Shutting down server...", "1 + 2 = 3"}));
    // The entry is written inside LogOutput, so its location is the header and not the statement
    // in this test.
    EXPECT_NE(lines[0].caller.find("src/pkg/logger/logger.h:"), std::string::npos)
        << lines[0].caller;
  }
}

TEST_F(LoggerTest, FailedWritesAreReportedPerEntryAndLoggingGoesOn) {
  std::filesystem::create_directories(Base());  // the log path is taken by a directory
  Init(NewFileRotator(Base(), 1'000'000, 1h), "info");
  for (int i = 0; i < 3; ++i) BLOG_INFO("entry {}", i);
  const std::string failure = "Failed to write to log, open " + Base() + ": is a directory\n";
  // One report for each entry: repeated failures are not merged, and the file is tried again each
  // time.
  EXPECT_EQ(stderr_->Text(), failure + failure + failure);

  std::filesystem::remove(Base());
  BLOG_INFO("back");
  // Logging recovers without a new Init once the path is free. The three failed entries are not
  // kept for later, so the file holds only the new one.
  EXPECT_EQ(Messages(ParseFile(Base())), std::vector<std::string>{"back"});
  EXPECT_EQ(stderr_->Text(), failure + failure + failure);
}

TEST_F(LoggerTest, ConcurrentEntriesUnderRotationAreNeitherLostNorMixed) {
  constexpr int kThreads = 8;
  constexpr int kEntries = 500;
  // About 110 bytes a line, 440 kB in all: three or four files, fewer than the five kept.
  constexpr std::int64_t kMaxSize = 150'000;
  // 4000 entries of about 110 bytes pass the 150 kB limit at least twice, giving three files or
  // more. If longer lines or more entries needed a sixth file, the oldest would be dropped and the
  // count below would fail.
  Init(NewFileRotator(Base(), kMaxSize, 1h), "info");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEntries; ++i) BLOG_INFO("worker {} entry {}", t, i);
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::set<std::string> seen;
  int files = 0;
  for (const std::string& path :
       {Base(), Base() + ".1", Base() + ".2", Base() + ".3", Base() + ".4"}) {
    const auto text = ReadFile(path);
    if (!text) continue;
    ++files;
    if (path != Base()) {
      // A file is moved aside only after it has grown past the limit, so each rotated file is
      // larger than kMaxSize.
      EXPECT_GT(static_cast<std::int64_t>(text->size()), kMaxSize) << path;
    }
    for (const std::string& raw : Lines(*text)) {
      const LogLine line = Parse(raw);
      EXPECT_EQ(line.level, "INFO") << raw;
      EXPECT_TRUE(line.message.starts_with("worker ")) << raw;
      // Every message is unique by worker and entry number, so a failed insert means a duplicate.
      // Together with the final count of 4000 this shows that nothing was lost, and mixed lines
      // would fail to parse.
      EXPECT_TRUE(seen.insert(line.message).second) << "twice: " << raw;
    }
  }
  EXPECT_GE(files, 3);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEntries));
  EXPECT_EQ(stderr_->Text(), "");
}

}  // namespace
}  // namespace brannock::logger
