// Runs cli_demo the way a shell does, to see what reaches the streams and the exit status.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// What one shell run left behind; status is -1 when the shell did not exit normally, for example
// when a signal ended it.
struct Finished {
  int status;
  std::string out;
  std::string err;
};

class ProcessTest : public testing::Test {
 protected:
  ProcessTest()
      : dir_(std::filesystem::temp_directory_path() /
             ("cli_process_" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
  }
  ~ProcessTest() override { std::filesystem::remove_all(dir_); }

  // Runs `script` with sh; $DEMO is the demo program. Everything here is test-controlled text.
  Finished Shell(const std::string& script) {
    // The script sits between single quotes, so it must not contain one itself. DEMO is set in the
    // environment of sh, so shells started by the script inherit it too.
    std::string command = "DEMO='" CLI_DEMO_PATH "' sh -c '" + script + "' >" +
                          (dir_ / "out").string() + " 2>" + (dir_ / "err").string() + " </dev/null";
    int raw = std::system(command.c_str());
    // std::system returns a wait status, from which the exit code has to be extracted. The shell
    // has ended by then, so both files are complete when they are read.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Slurp("out"), Slurp("err")};
  }

  // Inserting an empty file sets failbit on the stream, but str() still returns an empty string,
  // which is what a silent program should give.
  std::string Slurp(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path dir_;
};

// Errors exit with 1 and write to stderr under the program's base name. Help exits with 0 and also
// goes to stderr, while the man page and completions go to stdout. The default interval of 1s
// prints as 1000000000 because the demo prints nanoseconds.
TEST_F(ProcessTest, ExitsWithTheDocumentedStatusesAndStreams) {
  struct Case {
    std::string script;
    int status;
    std::string out;  // exact, or a prefix when it ends in "..."
    std::string err;
  };
  const Case cases[] = {
      {"$DEMO", 0,
       "config=/etc/velmora-exporter/brannock.yaml interval=1000000000 size=100 use_ratelimit=0 "
       "prom_reg=0\n",
       ""},
      {"$DEMO -c /x --rate_limit_size 2.9 --use_ratelimit", 0,
       "config=/x interval=1000000000 size=2 use_ratelimit=1 prom_reg=0\n", ""},
      {"$DEMO --version", 1, "", "cli_demo: error: unknown long flag '--version', try --help\n"},
      {"$DEMO --rate_limit_size ten", 1, "",
       "cli_demo: error: strconv.ParseFloat: parsing \"ten\": invalid syntax, try --help\n"},
      {"$DEMO --use_ratelimit=true", 1, "", "cli_demo: error: unexpected true, try --help\n"},
      {"$DEMO -h", 0, "", "usage: cli_demo [<flags>]\n..."},
      {"$DEMO --help --rate_limit_interval 10", 0, "", "usage: cli_demo [<flags>]\n..."},
      {"$DEMO --help-man", 0, ".TH cli_demo 1\n...", ""},
      {"$DEMO --completion-bash --rate", 0, "--rate_limit_interval\n--rate_limit_size\n", ""},
      {"$DEMO --completion-script-bash", 0, "_cli_demo_completion() {\n...", ""},
  };
  for (const Case& c : cases) {
    Finished run = Shell(c.script);
    EXPECT_EQ(run.status, c.status) << c.script;
    for (const auto& [got, want] : {std::pair{run.out, c.out}, std::pair{run.err, c.err}}) {
      if (want.ends_with("...")) {
        // Drops the three dots before comparing: ".TH cli_demo 1\n..." is checked on its first 15
        // characters.
        EXPECT_TRUE(got.starts_with(want.substr(0, want.size() - 3))) << c.script << ": " << got;
      } else {
        EXPECT_EQ(got, want) << c.script;
      }
    }
  }
}

// The description starts after 33 columns and "Show context-sensitive help" takes 27, so the line
// fills the 60 columns exactly and the next word wraps.
TEST_F(ProcessTest, HelpFollowsTheColumnsVariable) {
  Finished run = Shell("COLUMNS=60 $DEMO -h");
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.err.find("  -h, --help                     Show context-sensitive help\n"),
            std::string::npos)
      << run.err;
}

TEST_F(ProcessTest, ManPageRendersWithMan) {
  if (std::system("command -v man >/dev/null 2>&1") != 0) GTEST_SKIP() << "man is not installed";
  // The C locale and a fixed width keep the rendered text the same on different machines. The
  // pipeline's status is that of man, not of the demo.
  Finished run = Shell("$DEMO --help-man | LC_ALL=C MANWIDTH=80 man -l -");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  for (const char* want :
       {"NAME", "SYNOPSIS", "OPTIONS", "-c, --config=\"/etc/velmora-exporter/brannock.yaml\"",
        "--rate_limit_size=100", "Configuration file"}) {
    EXPECT_NE(run.out.find(want), std::string::npos) << want << " in\n" << run.out;
  }
}

// Sets COMP_WORDS and COMP_CWORD by hand, as bash does before it calls a completion function, then
// prints the reply and the registration. It needs bash for arrays and process substitution. The
// escaped \$ passes through the outer sh, so bash expands those variables. The prefix
// --rate_limit_s rules out --rate_limit_interval.
TEST_F(ProcessTest, BashScriptCompletesThroughTheProgram) {
  Finished run = Shell(
      "exec bash -c \"source <(\\$DEMO --completion-script-bash); "
      "COMP_WORDS=(\\$DEMO --rate_limit_s); COMP_CWORD=1; _cli_demo_completion; "
      "printf \\\"%s\\n\\\" \\\"\\${COMPREPLY[@]}\\\"; complete -p cli_demo\"");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "--rate_limit_size\ncomplete -o default -F _cli_demo_completion cli_demo\n");
}

// Arrays in zsh count from 1, so CURRENT=3 points at --r, the third word after the program and
// --use_ratelimit. The -f option skips the user's startup files, which could change the output.
TEST_F(ProcessTest, ZshScriptCompletesThroughTheProgram) {
  if (std::system("command -v zsh >/dev/null 2>&1") != 0) GTEST_SKIP() << "zsh is not installed";
  // compdef and compadd stand in for the completion system, which needs a terminal.
  Finished run = Shell(
      "exec zsh -f -c \"compdef() { print -r -- compdef \\$@; }; "
      "source <(\\$DEMO --completion-script-zsh); "
      "compadd() { [[ \\$1 == -- ]] && shift; print -rl -- \\$@; }; "
      "words=(\\$DEMO --use_ratelimit --r); CURRENT=3; _cli_demo_completion\"");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "compdef _cli_demo_completion cli_demo\n--rate_limit_interval\n--rate_limit_size\n");

  // Installed as _cli_demo in $fpath and autoloaded, the first completion completes already.
  const std::string functions = (dir_ / "functions").string();
  std::filesystem::create_directories(functions);
  // The first call of an autoloaded function loads the file. That same call must also produce the
  // completions, since the script makes no second one.
  Finished autoloaded = Shell(
      "$DEMO --completion-script-zsh > " + functions + "/_cli_demo && "
      "exec zsh -f -c \"fpath=(" + functions + "); autoload -U _cli_demo; "
      "compadd() { [[ \\$1 == -- ]] && shift; print -rl -- \\$@; }; "
      "words=(\\$DEMO --r); CURRENT=2; _cli_demo\"");
  ASSERT_EQ(autoloaded.status, 0) << autoloaded.err;
  EXPECT_EQ(autoloaded.out, "--rate_limit_interval\n--rate_limit_size\n");
}

}  // namespace
