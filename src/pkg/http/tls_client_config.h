#pragma once

// The TLS side of the HTTP client: what an operator names (a CA bundle, a client certificate and
// its key, the name to expect in the peer's certificate) made into one OpenSSL context that every
// connection of the client shares. Everything is read and checked when the context is made, so
// that a setting that cannot work stops the program at start-up instead of at the first request.

#include <memory>
#include <string>

#include "pkg/utils/error.h"

namespace boost::asio::ssl {
class context;
}

namespace brannock::http {

struct TlsClientOptions {
  std::string ca_file{};    // PEM CA certificates to trust; empty: the system's trust store
  std::string cert_file{};  // PEM client certificate (chain); needs key_file
  std::string key_file{};   // PEM private key of cert_file; needs cert_file
  // The name the peer's certificate must carry, also sent as SNI; empty: the URL's host.
  std::string server_name{};
  bool insecure_skip_verify = false;  // accept any certificate (chain and name unchecked)
};

// Immutable once made; shared by all connections of a client, on any thread (OpenSSL's SSL_CTX
// is safe to use concurrently once set up). Protocol TLS 1.2 to 1.3 and security level 2 are set
// here, not taken from the system's OpenSSL configuration, so every build behaves alike.
class TlsClientContext {
 public:
  // Errors name the option at fault and why: "cert_file: open /x.pem: no such file or
  // directory", "key_file: /k.pem: no PEM private key", "key_file: does not match cert_file".
  static Result<std::shared_ptr<TlsClientContext>> New(const TlsClientOptions& options);

  ~TlsClientContext();
  TlsClientContext(const TlsClientContext&) = delete;
  TlsClientContext& operator=(const TlsClientContext&) = delete;

  boost::asio::ssl::context& context() const;
  const std::string& server_name() const { return server_name_; }
  bool verify() const { return verify_; }

 private:
  TlsClientContext();

  std::unique_ptr<boost::asio::ssl::context> context_;
  std::string server_name_;
  bool verify_ = true;
};

}  // namespace brannock::http
