/*
 * Keeps the --config value in one function-local static string: the parser writes it through the
 * pointer from DeclareFlags, and ConfigPath returns a reference to it.
 */
#include "internal/exporter/flags.h"

#include "pkg/cli/app.h"

namespace brannock::exporter {
namespace {

std::string& ConfigPathValue() {
  static std::string path;
  return path;
}

}  // namespace

void DeclareFlags(cli::App& app) {
  app.HelpFlag().Short('h');
  app.Flag("config", "Configuration file")
      .Short('c')
      .Default(kDefaultConfigPath)
      .String(&ConfigPathValue());
}

const std::string& ConfigPath() { return ConfigPathValue(); }

}  // namespace brannock::exporter
