#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "internal/exporter/config.h"
#include "pkg/utils/error.h"

namespace brannock::exporter {

// The whole file at `path`, read as Go's os.ReadFile reads it. Errors carry Go's texts:
// "open <path>: no such file or directory", "read <path>: is a directory".
Result<std::string> ReadConfigFile(const std::string& path);

// First pass: decodes the first YAML document of `content` onto `cfg`, key by key (keys `log`
// with level, log_path, max_size and max_age; address; port; metricsPath; `limits` with
// header_timeout, idle_timeout, write_timeout, max_connections, max_engine_answer and
// max_scrapes; others ignored). On any syntax or type error `cfg` is left exactly as it was and the
// error comes back with yaml.v2's text; a content without any document changes nothing and
// succeeds.
Result<void> ParseCommonConfig(std::string_view content, Config& cfg);

// Second pass over the file named by --config: decodes its first document, read as a stream,
// onto `target` (keys swarm_host, collectors, service_labels, leader_only and swarm_tls; others
// ignored, and so are unknown keys under swarm_tls, which are listed in SwarmTls.UnknownKeys).
// - The path cannot be queried: logs "<path> file not found" (error) and "Use default config"
//   (debug) and succeeds, `target` unchanged.
// - The file cannot be opened: logs "Failed to open config file: <system error>" (error) and
//   returns that error ("open <path>: permission denied").
// - Syntax and type errors, and a file without any document ("EOF"), are returned; `target` may
//   then be partly written, so the caller puts its fallback back.
Result<void> Unpack(config::Settings& target);

// Unpack for an explicit path.
Result<void> UnpackFile(const std::string& path, config::Settings& target);

// The keys of the second pass (swarm_host, collectors, service_labels, leader_only, swarm_tls) that
// the file at `path` holds in a form that cannot be read, each decoded on its own: what made Unpack
// fail. Empty when the file as a whole is at fault (a syntax error, no document, not readable).
std::vector<std::string> UnreadableSecondPassKeys(const std::string& path);

}  // namespace brannock::exporter
