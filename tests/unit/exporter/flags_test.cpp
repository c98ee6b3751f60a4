/*
 * Checks the flag that picks the configuration file, by parsing argument lists with a new cli::App
 * and reading the path back through ConfigPath().
 */
#include "internal/exporter/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/cli/app.h"

namespace brannock::exporter {
namespace {

TEST(ConfigFlagTest, DefaultsAndBothForms) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "/etc/velmora-exporter/brannock.yaml"},
      {{"-c", "/srv/a.yaml"}, "/srv/a.yaml"},
      {{"-c/srv/a.yaml"}, "/srv/a.yaml"},
      {{"--config=/srv/b.yaml"}, "/srv/b.yaml"},
      {{"--config="}, ""},
  };
  for (const auto& [args, path] : cases) {
    cli::App app;
    // ConfigPath() takes no App, so the parsed value lives outside it. In the last case an
    // explicit empty value replaces the default.
    DeclareFlags(app);
    ASSERT_EQ(app.TryParse(args).action, cli::ParseOutcome::Action::kContinue);
    EXPECT_EQ(ConfigPath(), path) << testing::PrintToString(args);
  }
}

TEST(ConfigFlagTest, HelpHasTheShortFormsAndTheQuotedDefault) {
  cli::App app;
  app.SetName("brannock");
  DeclareFlags(app);
  auto outcome = app.TryParse(std::vector<std::string>{"-h"});
  ASSERT_EQ(outcome.action, cli::ParseOutcome::Action::kHelp);
  EXPECT_NE(outcome.text.find("\n  -h, --help "), std::string::npos) << outcome.text;
  // The newlines at both ends make the quoted default end its line, so the description has to
  // stand elsewhere.
  EXPECT_NE(outcome.text.find("\n  -c, --config=\"/etc/velmora-exporter/brannock.yaml\"\n"),
            std::string::npos)
      << outcome.text;
  EXPECT_NE(outcome.text.find("Configuration file"), std::string::npos);
}

}  // namespace
}  // namespace brannock::exporter
