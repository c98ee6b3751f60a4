/*
 * Decides whether the engine connection uses TLS and with which certificate files, without opening
 * any of them. ResolveEngineTls looks at the host's scheme, then lets the configuration win over
 * the environment. The environment comes in as a function, and ProcessEnvironment is the one that
 * reads the real variables.
 */
#include "internal/metrics/engine_tls.h"

#include <cstdlib>
#include <utility>

namespace brannock::metrics {

std::string ProcessEnvironment(const char* name) {
  const char* value = std::getenv(name);
  // A std::string must not be built from a null pointer, so an unset variable reads the same as an
  // empty one.
  return value != nullptr ? value : "";
}

Result<std::optional<EngineTlsChoice>> ResolveEngineTls(const std::string& host,
                                                        const config::EngineTls& tls,
                                                        const Environment& env) {
  const auto separator = host.find("://");
  if (separator == std::string::npos) return std::nullopt;
  const std::string_view scheme = std::string_view(host).substr(0, separator);
  const bool local = scheme == "unix" || scheme == "npipe";
  if (tls.Present) {
    if (local) return Fail("swarm_tls needs a tcp:// swarm_host, not " + host);
    return EngineTlsChoice{
        .options = {.ca_file = tls.CaFile,
                    .cert_file = tls.CertFile,
                    .key_file = tls.KeyFile,
                    .server_name = tls.ServerName,
                    .insecure_skip_verify = tls.InsecureSkipVerify},
        .source = "swarm_tls",
    };
  }
  // Docker's clients take TLS settings from the environment for a TCP host only.
  std::string dir = env("DOCKER_CERT_PATH");
  // Only emptiness is tested, so DOCKER_TLS_VERIFY=0 turns TLS on just as 1 does.
  if (local || (env("DOCKER_TLS_VERIFY").empty() && dir.empty())) return std::nullopt;
  std::string source = "DOCKER_CERT_PATH " + dir;
  if (dir.empty()) {
    dir = env("HOME") + "/.docker";
    source = "DOCKER_TLS_VERIFY, certificates in " + dir;
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return EngineTlsChoice{
      .options = {.ca_file = dir + "/ca.pem",
                  .cert_file = dir + "/cert.pem",
                  .key_file = dir + "/key.pem",
                  .server_name = {},
                  .insecure_skip_verify = false},
      .source = std::move(source),
  };
}

}  // namespace brannock::metrics
