#pragma once

#include <string>

namespace brannock::cli {
class App;
}

namespace brannock::exporter {

inline constexpr const char* kDefaultConfigPath = "/etc/velmora-exporter/brannock.yaml";

// Gives the parser's --help its short form -h and declares --config / -c, the path of the
// configuration file (default kDefaultConfigPath).
void DeclareFlags(cli::App& app);

// The value of --config: empty before the command line is parsed, written by the parse only and
// read-only afterwards.
const std::string& ConfigPath();

}  // namespace brannock::exporter
