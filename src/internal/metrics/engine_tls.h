#pragma once

// Which TLS, if any, the connection to the Docker Engine uses: the swarm_tls settings when the
// configuration file has them, otherwise the environment Docker's own clients read
// (DOCKER_TLS_VERIFY, DOCKER_CERT_PATH), otherwise none.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "pkg/http/tls_client_config.h"
#include "pkg/utils/error.h"

namespace brannock::metrics {

struct EngineTlsChoice {
  http::TlsClientOptions options;
  // Where the settings come from, put before the errors of loading them: "swarm_tls", or
  // "DOCKER_CERT_PATH <dir>".
  std::string source;
};

// The value of an environment variable, empty when unset.
using Environment = std::function<std::string(const char* name)>;

// The process's own environment.
std::string ProcessEnvironment(const char* name);

// The TLS choice for the engine at `host` (the swarm_host text):
// - swarm_tls present: its settings, for any host but a unix:// or npipe:// one, which is refused
//   ("swarm_tls needs a tcp:// swarm_host, not unix:///run/docker.sock").
// - else, for a TCP host, DOCKER_TLS_VERIFY or DOCKER_CERT_PATH non-empty: ca.pem, cert.pem and
//   key.pem of DOCKER_CERT_PATH (of $HOME/.docker when it is empty), always verified: unlike
//   Docker's client, DOCKER_CERT_PATH without DOCKER_TLS_VERIFY does not turn verification off.
// - else none (nullopt): plain HTTP, as without any of this.
// A host without "://" gives none; the engine client refuses it afterwards with its own text.
Result<std::optional<EngineTlsChoice>> ResolveEngineTls(const std::string& host,
                                                        const config::EngineTls& tls,
                                                        const Environment& env);

}  // namespace brannock::metrics
