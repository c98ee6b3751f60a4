#pragma once

#include <string>
#include <vector>

namespace brannock::config {

// TLS to a remote engine (YAML key swarm_tls), in the names of Prometheus' tls_config.
struct EngineTls {
  std::string CaFile{};             // ca_file: CA bundle; empty: the system's trust store
  std::string CertFile{};           // cert_file: client certificate
  std::string KeyFile{};            // key_file: its private key
  std::string ServerName{};         // server_name: the name the engine's certificate must carry
  bool InsecureSkipVerify = false;  // insecure_skip_verify: accept any engine certificate
  // Not keys: whether the file holds swarm_tls at all (an empty one included), and the keys
  // under it that none of the above knows (ignored, and warned about).
  bool Present = false;
  std::vector<std::string> UnknownKeys{};
};

// Docker Engine connection settings, read by the second pass over the configuration file.
struct Settings {
  std::string SwarmHost{};                   // YAML key swarm_host
  std::vector<std::string> Collectors{};     // collectors: the opt-in collectors to enable
  std::vector<std::string> ServiceLabels{};  // service_labels: the labels service_meta shows
  bool LeaderOnly = false;  // leader_only: only the swarm leader's instance lists the swarm
  EngineTls SwarmTls{};     // swarm_tls: TLS to a tcp:// swarm_host
};

}  // namespace brannock::config
