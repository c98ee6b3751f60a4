#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/utils/error.h"

namespace brannock::server {

// The Prometheus exporter toolkit's web configuration (the file of --web.config.file), as read
// and checked, before any certificate is loaded. Plain values, copied freely.

enum class TlsVersion { kTls10, kTls11, kTls12, kTls13 };

// Go's crypto/tls client authentication policies, by their Go names.
enum class ClientAuth {
  kNoClientCert,
  kRequestClientCert,
  kRequireAnyClientCert,
  kVerifyClientCertIfGiven,
  kRequireAndVerifyClientCert,
};

struct WebTlsConfig {
  // PEM text given inline, or the files that hold it (relative names resolved against the web
  // configuration's directory). The file wins over the inline text when both are given.
  std::string cert, key, client_ca;
  std::string cert_file, key_file, client_ca_file;
  ClientAuth client_auth = ClientAuth::kNoClientCert;
  std::vector<std::string> client_allowed_sans;
  TlsVersion min_version = TlsVersion::kTls12;
  TlsVersion max_version = TlsVersion::kTls13;
  // OpenSSL names of the suites for TLS 1.2 and older, in the order given; empty for the defaults.
  std::vector<std::string> cipher_suites;
  // OpenSSL group names ("P-256", "X25519"), in the order given; empty for the defaults.
  std::vector<std::string> curve_preferences;
  bool prefer_server_cipher_suites = true;
};

struct WebConfig {
  // True when any key of tls_server_config that turns TLS on is set (a certificate, a key, a
  // client CA or a client_auth_type); without them the endpoint serves plain HTTP.
  bool tls_enabled = false;
  WebTlsConfig tls;
  bool http2 = true;  // accepted for compatibility; the server speaks HTTP/1.1 only
  // http_server_config.headers: (canonical name, value), added to every reply.
  std::vector<std::pair<std::string, std::string>> headers;
  // basic_auth_users: user name to bcrypt hash.
  std::map<std::string, std::string> users;

  // The files the configuration names, whose change means a reload.
  std::vector<std::string> Files() const;
};

// Reads the web configuration text. `dir` resolves relative file names. Unknown keys, values of
// the wrong kind, unknown names (versions, ciphers, curves, client auth types, headers) and
// inconsistent settings are errors naming the key:
//   line 3: tls_server_config.min_version: unknown TLS version: TLS14
// An empty text is the empty configuration (plain HTTP, no authentication).
Result<WebConfig> ParseWebConfig(std::string_view text, std::string_view dir);

// Reads and parses the file at `path`.
Result<WebConfig> ReadWebConfig(const std::string& path);

// The Go name of a TLS version ("TLS12").
std::string_view TlsVersionName(TlsVersion version);

}  // namespace brannock::server
