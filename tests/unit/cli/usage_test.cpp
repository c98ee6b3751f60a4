/*
 * Checks the texts built from declared options, namely the help with its columns and wrapping, and
 * the shell completion scripts built from a program name. No command line is parsed here; the
 * options are only declared and then printed.
 */
#include "pkg/cli/usage.h"

#include <gtest/gtest.h>

#include <string>

#include "demo_flags.h"

namespace brannock::cli {
namespace {

using testing_support::DeclareDemoFlags;
using testing_support::DemoValues;

class HelpTest : public testing::Test {
 protected:
  HelpTest() {
    app_.SetName("brannock");
    DeclareDemoFlags(app_, values_);
  }
  App app_;
  DemoValues values_;
};

// An option too wide for the first column, such as --config with its default, moves its
// description to the next line. Options without a short form are indented by four more columns to
// line up with the others.
TEST_F(HelpTest, ListsVisibleOptionsInDeclarationOrder) {
  EXPECT_EQ(app_.Help(),
            "usage: brannock [<flags>]\n"
            "\n"
            "Flags:\n"
            "  -h, --help                     Show context-sensitive help (also try\n"
            "                                 --help-long and --help-man).\n"
            "  -c, --config=\"/etc/velmora-exporter/brannock.yaml\"\n"
            "                                 Configuration file\n"
            "      --rate_limit_interval=1s   rate limit interval\n"
            "      --rate_limit_size=100      rate limit size\n"
            "      --use_ratelimit            use rate limit\n"
            "      --enable-default-prom-reg  enable default prom reg\n"
            "\n");
}

TEST_F(HelpTest, WrapsToTheGivenWidth) {
  // Of 50 columns, 33 go to the first column. The 17 left are just the length of
  // "context-sensitive", which therefore gets a line of its own.
  app_.SetWidth(50);
  std::string help = app_.Help();
  EXPECT_NE(help.find("  -h, --help                     Show\n"
                      "                                 context-sensitive\n"
                      "                                 help (also try\n"),
            std::string::npos)
      << help;
  app_.SetWidth(1);  // a width smaller than the first column still gives one word per line
  EXPECT_NE(app_.Help().find("                                 (also\n"), std::string::npos);
}

// A placeholder wins over a default, and a default over the name in capitals. String defaults are
// shown in quotes with inner quotes escaped, while the integer 3 stays bare.
TEST(HelpPlaceholderTest, ShowsPlaceholderDefaultOrName) {
  App app;
  app.SetName("x");
  std::string text;
  std::int64_t number = 0;
  app.Flag("name", "").String(&text);
  app.Flag("count", "").Default("3").Int64(&number);
  app.Flag("label", "").Default("a\"b").String(&text);
  app.Flag("target", "").PlaceHolder("HOST:PORT").Default("x").String(&text);
  app.Flag("secret", "").Hidden().String(&text);
  std::string help = app.Help();
  EXPECT_NE(help.find("  --name=NAME\n"), std::string::npos) << help;
  EXPECT_NE(help.find("  --count=3\n"), std::string::npos) << help;
  EXPECT_NE(help.find("  --label=\"a\\\"b\"\n"), std::string::npos) << help;
  EXPECT_NE(help.find("  --target=HOST:PORT\n"), std::string::npos) << help;
  EXPECT_EQ(help.find("secret"), std::string::npos) << help;
  // Without any short form no column is indented for one.
  EXPECT_NE(help.find("\n  --help "), std::string::npos) << help;
}

// In the function name, characters that cannot stand in an identifier become underscores, so x'y
// gives _x_y_completion. Where the name itself is needed, it is single-quoted, and each inner
// quote is written as '\'': close the string, add an escaped quote, reopen.
TEST(CompletionScriptTest, KeepsAHostileNameOutOfTheShellCode) {
  std::string bash = BashCompletionScript("x'; rm -rf /; '");
  EXPECT_NE(bash.find("_x___rm__rf______completion() {"), std::string::npos) << bash;
  EXPECT_NE(
      bash.find("complete -F _x___rm__rf______completion -o default 'x'\\''; rm -rf /; '\\'''\n"),
      std::string::npos)
      << bash;
  std::string zsh = ZshCompletionScript("x'y");
  EXPECT_NE(zsh.find("compdef _x_y_completion 'x'\\''y'\n"), std::string::npos) << zsh;
}

}  // namespace
}  // namespace brannock::cli
