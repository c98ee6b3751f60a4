#pragma once

#include <memory>

#include "internal/server/web_config.h"
#include "pkg/utils/error.h"

namespace boost::asio::ssl {
class context;
}

namespace brannock::server {

// The server's TLS context for `tls`: its certificate and key (read from the files now), the
// protocol range, cipher suites and curves, and the client certificate policy, all set in code so
// that the system's OpenSSL configuration plays no part. Renegotiation is off and idle
// connections give their buffers back. Errors name the key whose value could not be used:
//   tls_server_config.cert_file: failed to load X509KeyPair: ...
Result<std::shared_ptr<boost::asio::ssl::context>> NewTlsContext(const WebTlsConfig& tls);

}  // namespace brannock::server
