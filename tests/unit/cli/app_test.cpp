/*
 * Feeds word lists to App::TryParse and checks the action, the text and the values stored through
 * the pointers that DeclareDemoFlags hands over. The table tests give each case its own App and
 * DemoValues, so no case sees what another one stored. The cases pin an order of stages: an @file
 * word is expanded before it is matched to an option, and values are converted last. Which outcome
 * wins follows from that order.
 */
#include "pkg/cli/app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "demo_flags.h"

namespace brannock::cli {
namespace {

using Action = ParseOutcome::Action;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing_support::DeclareDemoFlags;
using testing_support::DemoValues;

// The options keep pointers into values_, so both members live in one fixture. The constructor
// body runs once both exist.
class CommandLineTest : public testing::Test {
 protected:
  CommandLineTest() {
    app_.SetName("brannock");
    DeclareDemoFlags(app_, values_);
  }

  ParseOutcome Parse(const std::vector<std::string>& args) { return app_.TryParse(args); }

  App app_;
  DemoValues values_;
};

// The member defaults repeat those declared in DeclareDemoFlags, so a case names just what its
// words change; both places must change together. Designated initializers have to follow the
// member order here.
struct GoodCase {
  std::vector<std::string> args;
  std::string config = "/etc/velmora-exporter/brannock.yaml";
  nanoseconds interval = seconds(1);
  std::int64_t size = 100;
  bool use_ratelimit = false;
  bool prom_reg = false;
};

// The integer option accepts a floating-point word and drops the fraction: 2.9 stores 2 and 1e3
// stores 1000. A long option splits at its first '=', so --config=a=b stores a=b, while the short
// form keeps the sign: -c=/etc/a.yaml stores =/etc/a.yaml. A duration of 0 needs no unit.
TEST_F(CommandLineTest, StoresGivenValuesAndDefaults) {
  const GoodCase cases[] = {
      {.args = {}},
      {.args = {"--"}},
      {.args = {"--rate_limit_size", "2.9"}, .size = 2},
      {.args = {"--rate_limit_size=1e3"}, .size = 1000},
      {.args = {"--rate_limit_size", "-5"}, .size = -5},
      {.args = {"--rate_limit_interval", "90s"}, .interval = seconds(90)},
      {.args = {"--rate_limit_interval=1h30m"}, .interval = minutes(90)},
      {.args = {"--rate_limit_interval", "0"}, .interval = nanoseconds(0)},
      {.args = {"--use_ratelimit"}, .use_ratelimit = true},
      {.args = {"--no-use_ratelimit"}},
      {.args = {"--enable-default-prom-reg"}, .prom_reg = true},
      {.args = {"-c/etc/a.yaml"}, .config = "/etc/a.yaml"},
      {.args = {"-c", "/etc/a.yaml"}, .config = "/etc/a.yaml"},
      {.args = {"-c=/etc/a.yaml"}, .config = "=/etc/a.yaml"},
      {.args = {"--config", "/etc/a.yaml"}, .config = "/etc/a.yaml"},
      {.args = {"--config=a=b"}, .config = "a=b"},
      {.args = {"--config="}, .config = ""},
      {.args = {"--config", ""}, .config = ""},
      // A value option takes the next word, whatever it is.
      {.args = {"--config", "--use_ratelimit"}, .config = "--use_ratelimit"},
      {.args = {"-c", "-h"}, .config = "-h"},
      {.args = {"--config", "--"}, .config = "--"},
      {.args = {"--config=@x"}, .config = "@x"},
      {.args = {"--use_ratelimit", "--enable-default-prom-reg", "-c", "x", "--"},
       .config = "x",
       .use_ratelimit = true,
       .prom_reg = true},
  };
  for (const GoodCase& c : cases) {
    App app;
    DemoValues v;
    DeclareDemoFlags(app, v);
    ParseOutcome outcome = app.TryParse(c.args);
    std::string label = testing::PrintToString(c.args);
    // ASSERT_EQ leaves the test at the first case that does not continue, since its stored values
    // would then mean nothing.
    ASSERT_EQ(outcome.action, Action::kContinue) << label << ": " << outcome.text;
    EXPECT_EQ(v.config, c.config) << label;
    EXPECT_EQ(v.interval, c.interval) << label;
    EXPECT_EQ(v.size, c.size) << label;
    EXPECT_EQ(v.use_ratelimit, c.use_ratelimit) << label;
    EXPECT_EQ(v.prom_reg, c.prom_reg) << label;
  }
}

// Names must match exactly: neither --conf nor --Config stands for --config. In -hx the h is
// accepted and x is reported. A switch takes no value, so the true in --use_ratelimit=true is left
// over as a stray word. Repeats are counted per option, whatever the spelling: -c with --config=,
// or a switch with its --no- form.
TEST_F(CommandLineTest, ReportsErrorsWithTheirMessages) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--version"}, "unknown long flag '--version'"},
      {{"--versio=1"}, "unknown long flag '--versio'"},
      {{"--Config", "x"}, "unknown long flag '--Config'"},
      {{"--conf", "x"}, "unknown long flag '--conf'"},
      {{"--no-config"}, "unknown long flag '--no-config'"},
      {{"-x"}, "unknown short flag '-x'"},
      {{"-C", "x"}, "unknown short flag '-C'"},
      {{"-"}, "unknown short flag '-'"},
      {{"-\xC3\xA9"}, "unknown short flag '-\xC3\xA9'"},
      {{"-hx"}, "unknown short flag '-x'"},
      {{"--config"}, "expected argument for flag '--config'"},
      {{"-c"}, "expected argument for flag '-c'"},
      {{"--rate_limit_size"}, "expected argument for flag '--rate_limit_size'"},
      {{"serve"}, "unexpected serve"},
      {{""}, "unexpected "},
      {{"--use_ratelimit=true"}, "unexpected true"},
      {{"--no-use_ratelimit=false"}, "unexpected false"},
      {{"--", "-h"}, "unexpected -h"},
      {{"--config", "a", "--config", "b"}, "flag 'config' cannot be repeated"},
      {{"-c", "a", "--config=b"}, "flag 'config' cannot be repeated"},
      {{"--use_ratelimit", "--no-use_ratelimit"}, "flag 'use_ratelimit' cannot be repeated"},
      {{"--rate_limit_size", "ten"}, R"(strconv.ParseFloat: parsing "ten": invalid syntax)"},
      {{"--rate_limit_size=1e400"}, R"(strconv.ParseFloat: parsing "1e400": value out of range)"},
      {{"--rate_limit_interval", "10"}, R"(time: missing unit in duration "10")"},
      {{"--rate_limit_interval=1x"}, R"(time: unknown unit "x" in duration "1x")"},
      {{"--rate_limit_interval="}, R"(time: invalid duration "")"},
      // The first value error wins, and word errors come before value errors.
      {{"--rate_limit_size", "ten", "--rate_limit_interval", "10"},
       R"(strconv.ParseFloat: parsing "ten": invalid syntax)"},
      {{"--rate_limit_size", "ten", "stray"}, "unexpected stray"},
      {{"@"}, "expected @ file to expand arguments from"},
      {{"-c", "@"}, "expected @ file to expand arguments from"},
  };
  for (const auto& [args, message] : cases) {
    App app;
    DemoValues v;
    DeclareDemoFlags(app, v);
    ParseOutcome outcome = app.TryParse(args);
    EXPECT_EQ(outcome.action, Action::kError) << testing::PrintToString(args);
    EXPECT_EQ(outcome.text, message) << testing::PrintToString(args);
  }
}

// Help is chosen after the words are matched but before value errors count. So -h with the size
// ten gives help, while -h with --bogus gives an error. A repeated option ranks with the value
// errors: --config a -c b -h still gives help.
TEST_F(CommandLineTest, HelpWinsOverValueErrorsButNotOverWordErrors) {
  const std::pair<std::vector<std::string>, Action> cases[] = {
      {{"-h"}, Action::kHelp},
      {{"--help"}, Action::kHelp},
      {{"-h", "-h"}, Action::kHelp},
      {{"-h", "--rate_limit_size", "ten"}, Action::kHelp},
      {{"--rate_limit_interval", "10", "--help"}, Action::kHelp},
      {{"--config", "a", "-c", "b", "-h"}, Action::kHelp},
      {{"-hc", "x"}, Action::kHelp},
      {{"-h", "--bogus"}, Action::kError},
      {{"-h", "stray"}, Action::kError},
      {{"--help=yes"}, Action::kError},
      {{"--no-help"}, Action::kContinue},
  };
  for (const auto& [args, action] : cases) {
    App app;
    DemoValues v;
    DeclareDemoFlags(app, v);
    EXPECT_EQ(app.TryParse(args).action, action) << testing::PrintToString(args);
  }
}

// A hidden option acts as soon as it is reached while the words are read, so --help-man forestalls
// the --bogus behind it. The word ten before --help-long does not matter, because values are
// converted later.
TEST_F(CommandLineTest, HiddenOptionsRunBeforeAnyError) {
  const std::vector<std::string> cases[] = {
      {"--help-man"},
      {"--help-man", "--bogus"},
      {"--help-man", "stray"},
      {"--rate_limit_size", "ten", "--help-long"},
      {"-h", "--completion-script-bash"},
      {"--completion-script-zsh", "--config"},
  };
  for (const auto& args : cases) {
    App app;
    DemoValues v;
    DeclareDemoFlags(app, v);
    EXPECT_EQ(app.TryParse(args).action, Action::kOutput) << testing::PrintToString(args);
  }
  // A hidden option read after the first word error is never reached.
  EXPECT_EQ(Parse({"--bogus", "--help-man"}).action, Action::kError);
}

TEST_F(CommandLineTest, HiddenOptionsWriteTheirTexts) {
  EXPECT_EQ(Parse({"--help-long"}).text, app_.Help());
  App app;
  DemoValues v;
  app.SetName("brannock");
  DeclareDemoFlags(app, v);
  std::string man = app.TryParse(std::vector<std::string>{"--help-man"}).text;
  EXPECT_TRUE(man.starts_with(".TH brannock 1\n")) << man;
  EXPECT_NE(man.find(".SH OPTIONS\n"), std::string::npos) << man;
  // Hyphens appear here as \-, which roff prints as a plain minus sign; the C++ literal doubles
  // each backslash.
  EXPECT_NE(man.find("\\fB\\-c, \\-\\-config=\"/etc/velmora\\-exporter/brannock.yaml\"\\fR\n"
                     "Configuration file\n"),
            std::string::npos)
      << man;
  EXPECT_EQ(man.find("completion"), std::string::npos) << man;
}

// The last word is the prefix to complete, and the words before it give its context. With no word
// at all the prefix is empty, and the visible names come in declaration order. An unknown word
// such as --bogus is passed over. Nothing is offered where an option name cannot stand: as the
// value of --config, or after --.
TEST_F(CommandLineTest, CompletesOptionNamesFromTheRestOfTheLine) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--completion-bash"},
       "--help\n--config\n--rate_limit_interval\n--rate_limit_size\n--use_ratelimit\n"
       "--enable-default-prom-reg\n"},
      {{"--completion-bash", "--r"}, "--rate_limit_interval\n--rate_limit_size\n"},
      {{"--completion-bash", "--use_ratelimit", "--e"}, "--enable-default-prom-reg\n"},
      {{"--completion-bash", "--bogus", "--con"}, "--config\n"},
      {{"--completion-bash", "-h", "--he"}, "--help\n"},
      {{"--completion-bash", "--help-m"}, ""},
      {{"--completion-bash", "--config", ""}, ""},
      {{"--completion-bash", "-c", "/et"}, ""},
      {{"--completion-bash", "--", "--c"}, ""},
      {{"--completion-bash", "x"}, ""},
  };
  for (const auto& [args, want] : cases) {
    App app;
    DemoValues v;
    DeclareDemoFlags(app, v);
    ParseOutcome outcome = app.TryParse(args);
    // Finding no match is still kOutput with an empty text, not an error.
    EXPECT_EQ(outcome.action, Action::kOutput) << testing::PrintToString(args);
    EXPECT_EQ(outcome.text, want) << testing::PrintToString(args);
  }
}

// The directory name carries the process id, so test programs running at the same time do not
// share files. Tests within one process reuse the name, which works because the destructor removes
// the tree.
class ArgsFileTest : public CommandLineTest {
 protected:
  ArgsFileTest()
      : dir_(std::filesystem::temp_directory_path() / ("cli_args_" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
  }
  ~ArgsFileTest() override { std::filesystem::remove_all(dir_); }

  // The temporary stream is destroyed at the end of its statement, so the file is flushed and
  // closed before the path is returned. Binary mode keeps \r\n as given.
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::filesystem::path dir_;
};

// The file yields three words: the comment line is dropped, the space inside the path is kept, and
// the \r before the newline is removed. The words after the @ word are still read.
TEST_F(ArgsFileTest, ReplacesTheWordByTheFileLines) {
  std::string file =
      Write("args", "# service options\n--config\n/etc/from file.yaml\n--use_ratelimit\r\n");
  ParseOutcome outcome = Parse({"@" + file, "--rate_limit_size", "7"});
  ASSERT_EQ(outcome.action, Action::kContinue) << outcome.text;
  EXPECT_EQ(values_.config, "/etc/from file.yaml");
  EXPECT_TRUE(values_.use_ratelimit);
  EXPECT_EQ(values_.size, 7);
}

TEST_F(ArgsFileTest, ExpandsAWordMeantAsAValue) {
  std::string file = Write("value", "/etc/value.yaml\n");
  ParseOutcome outcome = Parse({"--config", "@" + file});
  ASSERT_EQ(outcome.action, Action::kContinue) << outcome.text;
  EXPECT_EQ(values_.config, "/etc/value.yaml");
}

// These rank as word errors, so the -h in the directory case does not turn it into help. After --
// an @ word is no longer expanded, so the line x never shows up. The blank second line of
// empty_line becomes an empty word, hence the message that ends in a space.
TEST_F(ArgsFileTest, ReportsProblemsAsWordErrors) {
  std::string self = (dir_ / "self").string();
  Write("self", "@" + self + "\n");
  std::string empty_line = Write("empty_line", "--use_ratelimit\n\n");
  std::string after_dashes = Write("after", "x\n");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      // Lines are not expanded again: a file that names itself is one stray word.
      {{"@" + self}, "unexpected @" + self},
      {{"@" + empty_line}, "unexpected "},
      {{"--", "@" + after_dashes}, "unexpected @" + after_dashes},
      {{"@/nonexistent/args"},
       R"(failed to open arguments file "/nonexistent/args": open /nonexistent/args: no such file or directory)"},
      {{"-c", "@/nonexistent/args"},
       R"(failed to open arguments file "/nonexistent/args": open /nonexistent/args: no such file or directory)"},
      {{"-h", "@" + dir_.string()},
       "failed to read arguments from \"" + dir_.string() + "\": read " + dir_.string() +
           ": is a directory"},
  };
  for (const auto& [args, message] : cases) {
    App app;
    DemoValues v;
    DeclareDemoFlags(app, v);
    ParseOutcome outcome = app.TryParse(args);
    EXPECT_EQ(outcome.action, Action::kError) << testing::PrintToString(args);
    EXPECT_EQ(outcome.text, message);
  }
}

// Trailing slashes are dropped before the last element is taken: /opt/brannock/ gives brannock,
// where std::filesystem::path::filename would give an empty name.
TEST(BaseNameTest, TakesTheLastPathElement) {
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/local/bin/brannock", "brannock"},
      {"./brannock", "brannock"},
      {"brannock", "brannock"},
      {"/opt/brannock/", "brannock"},
      {"/", "/"},
      {"///", "/"},
      {"", "."},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(BaseName(path), want) << path;
}

}  // namespace
}  // namespace brannock::cli
