/*
 * Maps the YAML configuration onto structs in two separate passes. ParseCommonConfig decodes text
 * into the service Config, while Unpack and UnpackFile open the file and decode the engine
 * Settings. Static record tables tie YAML keys to struct members, and nested records serve nested
 * mappings. After the second pass NoteEngineTls walks the node tree to record what decoded fields
 * alone cannot show. UnreadableSecondPassKeys repeats that pass one key at a time to find which
 * keys fail.
 */
#include "internal/exporter/config_file.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "internal/exporter/flags.h"
#include "pkg/logger/log.h"
#include "pkg/units/errno_text.h"
#include "pkg/units/read_file.h"
#include "pkg/utils/file_exists.h"
#include "pkg/utils/unique_fd.h"
#include "pkg/yaml/decoder.h"

namespace brannock::exporter {
namespace {

// Built on the first call and kept for the life of the process, as are the other records here, so
// the returned reference stays valid and ConfigType can nest it.
const yaml::Record<logger::Config>& LoggingType() {
  static const auto type = yaml::Record<logger::Config>("logger.Config")
                               .Field("level", &logger::Config::Level)
                               .Field("log_path", &logger::Config::LogPath)
                               .Field("max_size", &logger::Config::MaxSize)
                               .Field("max_age", &logger::Config::MaxAge);
  return type;
}

// The size limit max_engine_answer stays text, like the log's max_size; this pass computes no byte
// count.
const yaml::Record<Limits>& LimitsType() {
  static const auto type = yaml::Record<Limits>("exporter.Limits")
                               .Field("header_timeout", &Limits::HeaderTimeout)
                               .Field("idle_timeout", &Limits::IdleTimeout)
                               .Field("write_timeout", &Limits::WriteTimeout)
                               .Field("max_connections", &Limits::MaxConnections)
                               .Field("max_engine_answer", &Limits::MaxEngineAnswer)
                               .Field("max_scrapes", &Limits::MaxScrapes);
  return type;
}

const yaml::Record<Config>& ConfigType() {
  static const auto type = yaml::Record<Config>("exporter.Config")
                               .Field("log", &Config::Logging, LoggingType())
                               .Field("address", &Config::Address)
                               .Field("port", &Config::Port)
                               .Field("metricsPath", &Config::MetricsPath)
                               .Field("limits", &Config::Limits, LimitsType());
  return type;
}

const yaml::Record<config::EngineTls>& EngineTlsType() {
  static const auto type =
      yaml::Record<config::EngineTls>("config.EngineTls")
          .Field("ca_file", &config::EngineTls::CaFile)
          .Field("cert_file", &config::EngineTls::CertFile)
          .Field("key_file", &config::EngineTls::KeyFile)
          .Field("server_name", &config::EngineTls::ServerName)
          .Field("insecure_skip_verify", &config::EngineTls::InsecureSkipVerify);
  return type;
}

// Must list the same keys as EngineTlsType: a field added only there would be decoded and still
// reported as unknown.
constexpr std::string_view kEngineTlsKeys[] = {"ca_file", "cert_file", "key_file", "server_name",
                                               "insecure_skip_verify"};

const yaml::Record<config::Settings>& SettingsType() {
  static const auto type = yaml::Record<config::Settings>("config.Settings")
                               .Field("swarm_host", &config::Settings::SwarmHost)
                               .Field("collectors", &config::Settings::Collectors)
                               .Field("service_labels", &config::Settings::ServiceLabels)
                               .Field("leader_only", &config::Settings::LeaderOnly)
                               .Field("swarm_tls", &config::Settings::SwarmTls, EngineTlsType());
  return type;
}

// The second pass's record with the one key `key`, for naming the key that cannot be read.
yaml::Record<config::Settings> SettingsKeyType(std::string_view key) {
  auto type = yaml::Record<config::Settings>("config.Settings");
  if (key == "swarm_host") return type.Field("swarm_host", &config::Settings::SwarmHost);
  if (key == "collectors") return type.Field("collectors", &config::Settings::Collectors);
  if (key == "leader_only") return type.Field("leader_only", &config::Settings::LeaderOnly);
  if (key == "swarm_tls") {
    return type.Field("swarm_tls", &config::Settings::SwarmTls, EngineTlsType());
  }
  // Any key without a branch above ends up here, so a new second-pass key needs its own branch or
  // it would be tested as service_labels.
  return type.Field("service_labels", &config::Settings::ServiceLabels);
}

// Follows aliases to the node they stand for; null when the node or the end of the chain is null,
// so callers test the result.
const yaml::Node* Resolved(const yaml::Node* node) {
  while (node != nullptr && node->kind == yaml::NodeKind::kAlias) node = node->alias;
  return node;
}

// Marks whether the document names swarm_tls at the top, and which keys under it are unknown.
// (The decoder only fills fields: an empty swarm_tls looks like none to it.)
void NoteEngineTls(const yaml::Node* root, config::EngineTls& tls) {
  root = Resolved(root);
  if (root == nullptr || root->kind != yaml::NodeKind::kMapping) return;
  // Children alternate key, value, so key i has its value at i + 1. The bound also keeps an empty
  // list from being indexed.
  for (std::size_t i = 0; i + 1 < root->children.size(); i += 2) {
    const yaml::Node* key = Resolved(root->children[i]);
    if (key == nullptr || key->kind != yaml::NodeKind::kScalar || key->value != "swarm_tls") {
      continue;
    }
    // Set before the value is looked at, so a swarm_tls with an empty or non-mapping value still
    // counts as present.
    tls.Present = true;
    const yaml::Node* value = Resolved(root->children[i + 1]);
    if (value == nullptr || value->kind != yaml::NodeKind::kMapping) continue;
    for (std::size_t j = 0; j + 1 < value->children.size(); j += 2) {
      const yaml::Node* sub = Resolved(value->children[j]);
      // The merge key << is YAML syntax rather than a setting, so it is not reported as unknown.
      if (sub == nullptr || sub->kind != yaml::NodeKind::kScalar || sub->value == "<<") continue;
      // The second search keeps the list free of repeats: an unknown key met twice is recorded
      // once.
      if (std::ranges::find(kEngineTlsKeys, sub->value) == std::end(kEngineTlsKeys) &&
          std::ranges::find(tls.UnknownKeys, sub->value) == tls.UnknownKeys.end()) {
        tls.UnknownKeys.push_back(sub->value);
      }
    }
  }
  // Reached some other way (a merge key at the top): a field that is set shows it.
  const config::EngineTls& t = tls;
  tls.Present = tls.Present || !t.CaFile.empty() || !t.CertFile.empty() || !t.KeyFile.empty() ||
                !t.ServerName.empty() || t.InsecureSkipVerify;
}

}  // namespace

std::vector<std::string> UnreadableSecondPassKeys(const std::string& path) {
  auto content = ReadConfigFile(path);
  if (!content) return {};
  std::vector<std::string> keys;
  for (const std::string_view key :
       {"swarm_host", "collectors", "service_labels", "leader_only", "swarm_tls"}) {
    // A fresh target for each key, so the trial decodes reach neither each other nor the caller's
    // settings.
    config::Settings scratch;
    if (!yaml::Unmarshal(*content, SettingsKeyType(key), scratch)) keys.emplace_back(key);
  }
  return keys;
}

std::int64_t CoreCount() {
  // The cores of this process's affinity mask (what taskset or a cpuset leaves it), not all the
  // machine's.
  cpu_set_t set;
  // With the process pinned to 2 of 16 cores this gives 2. A failed call or an empty mask falls
  // through to the count below.
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  // hardware_concurrency may return 0 when the number is unknown; the floor of 1 keeps the
  // max_scrapes default above zero.
  return std::max(1u, std::thread::hardware_concurrency());
}

Result<std::string> ReadConfigFile(const std::string& path) { return units::ReadFile(path); }

Result<void> ParseCommonConfig(std::string_view content, Config& cfg) {
  // Decoding starts from a copy of the current values, so keys the text omits keep them, and cfg
  // is replaced only once the whole decode has succeeded.
  Config decoded = cfg;
  if (auto r = yaml::Unmarshal(content, ConfigType(), decoded); !r) return r;
  cfg = std::move(decoded);
  return {};
}

Result<void> Unpack(config::Settings& target) { return UnpackFile(ConfigPath(), target); }

// A missing file counts as success and leaves target as it came, defaults included; a file that
// exists but cannot be opened or decoded is an error.
Result<void> UnpackFile(const std::string& path, config::Settings& target) {
  if (!utils::FileExists(path)) {
    BLOG_ERROR("{} file not found", path);
    BLOG_DEBUG("Use default config");
    return {};
  }
  utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // errno is taken before the logging call, which could overwrite it.
    std::string error = units::PathErrorText("open", path, errno);
    BLOG_ERROR("Failed to open config file: {}", error);
    return Fail(std::move(error));
  }
  auto doc = yaml::ParseFd(fd.get(), path);
  if (!doc) return std::unexpected(doc.error());
  // A document without a root node is an error, unlike a file that does not exist.
  if (doc->root() == nullptr) return Fail("EOF");
  if (auto decoded = yaml::Decode(*doc, SettingsType(), target); !decoded) return decoded;
  // Has to follow Decode, because its last step looks at the decoded fields to detect a swarm_tls
  // that came in through a merge.
  NoteEngineTls(doc->root(), target.SwarmTls);
  return {};
}

}  // namespace brannock::exporter
