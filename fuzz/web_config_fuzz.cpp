// A web configuration file (--web.config.file) through the reader, and what the server makes of
// a configuration read: the TLS context from inline certificates and keys.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "internal/server/web_config.h"
#include "internal/server/web_tls.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using brannock::fuzz::Check;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = brannock::server::ParseWebConfig(text, "/etc/brannock");
  if (!config) {
    Check(!config.error().message().empty(), "an error says what is wrong");
    return 0;
  }
  const brannock::server::WebTlsConfig& tls = config->tls;
  for (const std::string& file : config->Files()) {
    Check(file.starts_with("/"), "every file named resolves to an absolute path");
  }
  if (!config->tls_enabled) {
    Check(config->Files().empty(), "without TLS no certificate file is named");
    return 0;
  }
  Check(!(tls.cert_file.empty() && tls.cert.empty()) && !(tls.key_file.empty() && tls.key.empty()),
        "TLS has a certificate and a key");
  Check(tls.min_version <= tls.max_version, "the version range is not empty");
  // Only inline material: files are not read here.
  if (config->Files().empty()) (void)brannock::server::NewTlsContext(tls);
  return 0;
}
