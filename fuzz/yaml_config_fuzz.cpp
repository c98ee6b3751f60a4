// A configuration file through both of its passes: the first over the text (service settings,
// logging settings) and the second over the file itself (the engine address), then what the
// set-up makes of the values read: the log file's size limit, the engine address and its TLS.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "fuzz/fuzz_input.h"
#include "internal/exporter/config.h"
#include "internal/exporter/config_file.h"
#include "internal/metrics/collectors.h"
#include "internal/metrics/engine_client.h"
#include "internal/metrics/engine_tls.h"
#include "pkg/units/byte_size.h"

namespace {

using brannock::fuzz::Check;

// The file the second pass reads: a memory file rewritten for every input, named through /proc
// so that the pass opens and reads it as it would any configuration file.
class ConfigFile {
 public:
  ConfigFile() : fd_(::memfd_create("brannock-fuzz.yaml", MFD_CLOEXEC)) {
    Check(fd_ >= 0, "memfd_create");
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }

  const std::string& Write(std::string_view text) {
    Check(::ftruncate(fd_, 0) == 0, "ftruncate");
    std::size_t at = 0;
    while (at < text.size()) {
      const ssize_t n = ::pwrite(fd_, text.data() + at, text.size() - at, static_cast<off_t>(at));
      Check(n > 0, "pwrite");
      at += static_cast<std::size_t>(n);
    }
    return path_;
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ConfigFile file;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  brannock::exporter::Config config = brannock::exporter::kDefaultConfig;
  const brannock::exporter::Config before = config;
  if (auto parsed = brannock::exporter::ParseCommonConfig(text, config); parsed) {
    (void)brannock::units::ParseByteSize(config.Logging.MaxSize);
  } else {
    Check(config.Address == before.Address && config.Port == before.Port &&
              config.MetricsPath == before.MetricsPath &&
              config.Logging.Level == before.Logging.Level &&
              config.Logging.LogPath == before.Logging.LogPath &&
              config.Logging.MaxSize == before.Logging.MaxSize &&
              config.Logging.MaxAge == before.Logging.MaxAge,
          "a failed first pass leaves the configuration as it was");
  }

  brannock::config::Settings settings{.SwarmHost = brannock::exporter::kDefaultSwarmHost};
  if (auto unpacked = brannock::exporter::UnpackFile(file.Write(text), settings); unpacked) {
    if (auto client = brannock::metrics::NewEngineClient(settings.SwarmHost); client) {
      (void)brannock::metrics::JoinPath({(*client)->pathPrefix, "/_ping"});
    }
    // The TLS choice from swarm_tls alone (an empty environment): it reads no file.
    const auto no_environment = [](const char*) { return std::string(); };
    (void)brannock::metrics::ResolveEngineTls(settings.SwarmHost, settings.SwarmTls,
                                              no_environment);
    (void)brannock::metrics::ParseCollectors(settings.Collectors);
    // Whatever the keys, their label names are valid and distinct.
    std::set<std::string> names;
    for (const auto& label : brannock::metrics::ServiceLabelNames(settings.ServiceLabels)) {
      Check(label.name.starts_with("label_") &&
                label.name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                             "0123456789_") == std::string::npos,
            "a service label's name is a valid label name");
      Check(names.insert(label.name).second, "no two service labels share a name");
    }
  }
  return 0;
}
