/*
 * Checks the two passes over the configuration file. ParseCommonConfig takes text and fills a
 * Config, while UnpackFile takes a path and fills the Settings with the swarm keys; each leaves
 * the other's keys alone. Cases start from known defaults, so they show which fields a text
 * changes and which it keeps. The fixture supplies temporary files and captures the default
 * logger's output, because some outcomes show in the log as well as in the result.
 */
#include "internal/exporter/config_file.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace brannock::exporter {

// GoogleTest finds this by argument-dependent lookup, so it must stand outside the unnamed
// namespace below; the comparison operators have the same need.
void PrintTo(const Config& c, std::ostream* os) {
  *os << "{log: {" << c.Logging.Level << ", " << c.Logging.LogPath << ", " << c.Logging.MaxSize
      << ", " << c.Logging.MaxAge.count() << "}, " << c.Address << ", " << c.Port << ", "
      << c.MetricsPath << "}";
}

// A new field must be added to the comparison by hand, or the tests would not notice when it
// differs.
bool operator==(const Limits& a, const Limits& b) {
  return a.HeaderTimeout == b.HeaderTimeout && a.IdleTimeout == b.IdleTimeout &&
         a.WriteTimeout == b.WriteTimeout && a.MaxConnections == b.MaxConnections &&
         a.MaxEngineAnswer == b.MaxEngineAnswer;
}

bool operator==(const Config& a, const Config& b) {
  return a.Logging.Level == b.Logging.Level && a.Logging.LogPath == b.Logging.LogPath &&
         a.Logging.MaxSize == b.Logging.MaxSize && a.Logging.MaxAge == b.Logging.MaxAge &&
         a.Address == b.Address && a.Port == b.Port && a.MetricsPath == b.MetricsPath &&
         a.Limits == b.Limits;
}

namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;

// Applies one change to a copy of kDefaultConfig, so a case states only its difference and follows
// along when a default changes.
template <class F>
Config Defaults(F change) {
  Config c = kDefaultConfig;
  change(c);
  return c;
}

// Keys present in the text replace their fields and the rest keep their defaults. An empty section
// such as "limits:" is null and resets that section to its zero value, and "---" does the same to
// the whole Config. Empty text holds no document at all and changes nothing. A bare 3600 for
// max_age counts nanoseconds. Only the first document is read, so the port 1 after the separator
// is ignored.
TEST(ParseCommonConfigTest, TakesTheFileKeyByKey) {
  const std::pair<std::string, Config> cases[] = {
      {"port: 9100", Defaults([](Config& c) { c.Port = 9100; })},
      {"log:\n  level: info", Defaults([](Config& c) { c.Logging.Level = "info"; })},
      {"log:\n  max_age: 24h", Defaults([](Config& c) { c.Logging.MaxAge = hours(24); })},
      {"log:\n  max_age: 3600", Defaults([](Config& c) { c.Logging.MaxAge = nanoseconds(3600); })},
      {"log:\n  max_size: 1048576", Defaults([](Config& c) { c.Logging.MaxSize = "1048576"; })},
      {"metrics_path: /other\nmetricsPath: /m", Defaults([](Config& c) { c.MetricsPath = "/m"; })},
      {"address: 0.0.0.0\nport: 9100\n---\nport: 1", Defaults([](Config& c) {
         c.Address = "0.0.0.0";
         c.Port = 9100;
       })},
      {"swarm_host: tcp://10.0.0.1:2375", kDefaultConfig},
      {"limits:\n  header_timeout: 2s\n  max_connections: 20\n  max_engine_answer: 1MiB",
       Defaults([](Config& c) {
         c.Limits.HeaderTimeout = std::chrono::seconds(2);
         c.Limits.MaxConnections = 20;
         c.Limits.MaxEngineAnswer = "1MiB";
       })},
      {"limits:\n  idle_timeout: 90s\n  write_timeout: 1500ms", Defaults([](Config& c) {
         c.Limits.IdleTimeout = std::chrono::seconds(90);
         c.Limits.WriteTimeout = std::chrono::milliseconds(1500);
       })},
      {"limits:", Defaults([](Config& c) { c.Limits = {}; })},
      {"log:", Defaults([](Config& c) { c.Logging = {}; })},
      {"---\n", Config{}},
      {"", kDefaultConfig},
      {"# just comments\n\n", kDefaultConfig},
  };
  for (const auto& [text, want] : cases) {
    Config cfg = kDefaultConfig;
    auto r = ParseCommonConfig(text, cfg);
    // The streamed part is evaluated only on failure, so error() is not called on a successful
    // result.
    EXPECT_TRUE(r.has_value()) << text << "\n" << r.error().message();
    EXPECT_EQ(cfg, want) << text;
  }
}

// Valid keys stand before the faulty one, so a parser that wrote fields as it went would leave
// address or port 1 behind. The comparison with kDefaultConfig shows that the result is all or
// nothing. Line numbers in the messages count from 1.
TEST(ParseCommonConfigTest, LeavesTheConfigUntouchedOnAnyError) {
  const std::pair<std::string, std::string> cases[] = {
      {"address: 10.1.2.3\nport: \"9100\"",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `9100` into int64"},
      {"address: 10.1.2.3\nlog: [x]",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into logger.Config"},
      {"port: 1\nlog:\n  max_age: \"10\"",
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `10` into time.Duration"},
      {"port: 1\nlimits:\n  max_connections: many",
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `many` into int64"},
      {"port: 1\nlimits:\n  idle_timeout: soon",
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `soon` into time.Duration"},
      {"address: 10.1.2.3\nport: [", "yaml: line 2: did not find expected node content"},
      {"address: 10.1.2.3\nmetricsPath: x: y",
       "yaml: line 2: mapping values are not allowed in this context"},
  };
  for (const auto& [text, message] : cases) {
    Config cfg = kDefaultConfig;
    auto r = ParseCommonConfig(text, cfg);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message(), message) << text;
    EXPECT_EQ(cfg, kDefaultConfig) << text;
  }
}

// Routes spdlog's default logger into a string for the length of one test. The previous logger is
// saved before it is replaced and put back in the destructor body, while log_ still exists;
// otherwise the default logger would keep writing to a destroyed stream.
class ConfigFileTest : public testing::Test {
 protected:
  ConfigFileTest()
      : dir_(std::filesystem::temp_directory_path() /
             ("exporter_config_" + std::to_string(::getpid()))),
        sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(log_)) {
    std::filesystem::create_directories(dir_);
    auto logger = std::make_shared<spdlog::logger>("test", sink_);
    // Level name and message only: without a time stamp the tests can compare the log exactly.
    logger->set_pattern("%l %v");
    // The default level would drop debug lines, which one test expects.
    logger->set_level(spdlog::level::debug);
    previous_ = spdlog::default_logger();
    spdlog::set_default_logger(logger);
  }
  ~ConfigFileTest() override {
    spdlog::set_default_logger(previous_);
    std::filesystem::remove_all(dir_);
  }

  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string Log() const { return log_.str(); }

  std::filesystem::path dir_;
  // Must be declared before sink_, whose initializer takes a reference to it; members are
  // initialized in declaration order.
  std::ostringstream log_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

// The first word of the message names the step that failed. A directory opens and then fails on
// reading, whereas a path through the regular file plain cannot be opened. /proc/self/mem opens
// too, but nothing is mapped at address 0, so the first read gives an input/output error.
TEST_F(ConfigFileTest, ReadsWholeFilesWithGoErrorTexts) {
  std::string good = Write("good.yaml", "port: 1\n");
  Write("plain", "x");
  EXPECT_EQ(ReadConfigFile(good).value(), "port: 1\n");
  const std::pair<std::string, std::string> cases[] = {
      {dir_ / "missing.yaml",
       "open " + (dir_ / "missing.yaml").string() + ": no such file or directory"},
      {"", "open : no such file or directory"},
      {dir_.string(), "read " + dir_.string() + ": is a directory"},
      {dir_ / "plain" / "x", "open " + (dir_ / "plain" / "x").string() + ": not a directory"},
      {"/proc/self/mem", "read /proc/self/mem: input/output error"},
  };
  for (const auto& [path, message] : cases) {
    auto r = ReadConfigFile(path);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().message(), message);
  }
}

// This pass looks only at its own keys, so a port of the wrong type does not stop it. An absent
// swarm_host keeps the built-in value, but one that is present and null sets an empty host. As in
// the first pass, a second document is ignored.
TEST_F(ConfigFileTest, UnpacksTheSwarmHost) {
  const std::pair<std::string, std::string> cases[] = {
      {"swarm_host: tcp://10.0.0.1:2375\nport: [bad for the first pass]\n", "tcp://10.0.0.1:2375"},
      {"swarm_host:\n", ""},
      {"port: 9100\n", "unix:///built-in.sock"},
      {"swarm_host: unix:///a.sock\n---\nswarm_host: unix:///b.sock\n", "unix:///a.sock"},
  };
  for (const auto& [content, host] : cases) {
    config::Settings settings{"unix:///built-in.sock"};
    auto r = UnpackFile(Write("second.yaml", content), settings);
    EXPECT_TRUE(r.has_value()) << content << "\n" << r.error().message();
    EXPECT_EQ(settings.SwarmHost, host) << content;
  }
  // The log gathers over the whole loop, so one check covers all the cases.
  EXPECT_EQ(Log(), "");
}

// Empty or comment-only content is an EOF error here, although ParseCommonConfig accepts the same
// text.
TEST_F(ConfigFileTest, ReturnsDecodeErrorsOfTheSecondPass) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF"},
      {"# only comments\n", "EOF"},
      {"swarm_host: {unix: x}\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!map into string"},
      {"swarm_host: [a\n", "yaml: line 1: did not find expected ',' or ']'"},
  };
  for (const auto& [content, message] : cases) {
    config::Settings settings{"unix:///built-in.sock"};
    auto r = UnpackFile(Write("second.yaml", content), settings);
    ASSERT_FALSE(r.has_value()) << content;
    EXPECT_EQ(r.error().message(), message);
  }
  config::Settings settings;
  // A directory can be opened, so the failure comes from reading and is reported as a YAML input
  // error.
  auto r = UnpackFile(dir_.string(), settings);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "yaml: input error: read " + dir_.string() + ": is a directory");
}

// Present tells an empty swarm_tls from a missing one, which the other fields cannot show. Unknown
// keys are collected without failing, and cafile is listed once though it occurs twice. Aliases
// and << merges are resolved first, so a swarm_tls that arrives through a merge counts as present.
// The word yes reads as true.
TEST_F(ConfigFileTest, ReadsSwarmTlsAndNotesItsPresenceAndUnknownKeys) {
  struct Case {
    std::string content;
    config::EngineTls want;
  };
  const Case cases[] = {
      {"swarm_tls:\n  ca_file: /ca.pem\n  cert_file: /c.pem\n  key_file: /k.pem\n"
       "  server_name: engine.example\n  insecure_skip_verify: yes\n",
       {"/ca.pem", "/c.pem", "/k.pem", "engine.example", true, true, {}}},
      {"port: 9100\n", {}},
      // Present, though empty: a unix:// host then refuses it.
      {"swarm_tls:\n", {.Present = true}},
      {"swarm_tls: {}\n", {.Present = true}},
      {"swarm_tls:\n  ca_file: /ca.pem\n  cafile: /typo.pem\n  verify: false\n  cafile: x\n",
       {.CaFile = "/ca.pem", .Present = true, .UnknownKeys = {"cafile", "verify"}}},
      {"engine: &tls {ca_file: /a.pem}\nswarm_tls: *tls\n", {.CaFile = "/a.pem", .Present = true}},
      {"<<: {swarm_tls: {server_name: merged}}\n", {.ServerName = "merged", .Present = true}},
      {"swarm_tls:\n  <<: {key_file: /k.pem}\n  cert_file: /c.pem\n",
       {.CertFile = "/c.pem", .KeyFile = "/k.pem", .Present = true}},
  };
  // Fields are compared one by one, so a failure names the field that differs.
  for (const auto& [content, want] : cases) {
    config::Settings settings{"unix:///built-in.sock"};
    auto r = UnpackFile(Write("second.yaml", content), settings);
    ASSERT_TRUE(r.has_value()) << content << "\n" << r.error().message();
    const config::EngineTls& got = settings.SwarmTls;
    EXPECT_EQ(got.CaFile, want.CaFile) << content;
    EXPECT_EQ(got.CertFile, want.CertFile) << content;
    EXPECT_EQ(got.KeyFile, want.KeyFile) << content;
    EXPECT_EQ(got.ServerName, want.ServerName) << content;
    EXPECT_EQ(got.InsecureSkipVerify, want.InsecureSkipVerify) << content;
    EXPECT_EQ(got.Present, want.Present) << content;
    EXPECT_EQ(got.UnknownKeys, want.UnknownKeys) << content;
  }
}

// Here swarm_host is readable and must not be listed; only the key whose value failed to decode
// is.
TEST_F(ConfigFileTest, AnUnreadableSwarmTlsIsNamedAsTheKeyAtFault) {
  const std::pair<std::string, std::string> cases[] = {
      {"swarm_host: tcp://e:2376\nswarm_tls:\n  insecure_skip_verify: maybe\n",
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `maybe` into bool"},
      {"swarm_tls: [ca.pem]\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into config.EngineTls"},
  };
  for (const auto& [content, message] : cases) {
    config::Settings settings{"unix:///built-in.sock"};
    const std::string path = Write("second.yaml", content);
    auto r = UnpackFile(path, settings);
    ASSERT_FALSE(r.has_value()) << content;
    EXPECT_EQ(r.error().message(), message);
    // Takes the path, not the failed result, so the file must still be there.
    EXPECT_EQ(UnreadableSecondPassKeys(path), std::vector<std::string>{"swarm_tls"}) << content;
  }
}

// The call succeeds and leaves the settings alone; only the log tells that the file was missing,
// as one error line and one debug line.
TEST_F(ConfigFileTest, AMissingFileIsNoErrorForTheSecondPass) {
  config::Settings settings{"unix:///built-in.sock"};
  std::string path = dir_ / "missing.yaml";
  ASSERT_TRUE(UnpackFile(path, settings).has_value());
  EXPECT_EQ(settings.SwarmHost, "unix:///built-in.sock");
  EXPECT_EQ(Log(), "error " + path + " file not found\ndebug Use default config\n");
}

// Unlike a missing file, this failure reaches both the log and the caller.
TEST_F(ConfigFileTest, AFileThatCannotBeOpenedIsLoggedAndReturned) {
  // A socket can be queried but not opened, even by root.
  std::string path = dir_ / "sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // copy() adds no terminator. The zeroed addr and the one byte held back provide it.
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  // Binding creates the socket's entry in the directory, which remains after the descriptor is
  // closed.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  config::Settings settings{"unix:///built-in.sock"};
  auto r = UnpackFile(path, settings);
  ::close(fd);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "open " + path + ": no such device or address");
  EXPECT_EQ(Log(),
            "error Failed to open config file: open " + path + ": no such device or address\n");
}

}  // namespace
}  // namespace brannock::exporter
