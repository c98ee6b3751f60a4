#include "pkg/http/tls_client_config.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <utility>
#include <vector>

#include "pkg/units/read_file.h"

namespace brannock::http {
namespace {

namespace ssl = boost::asio::ssl;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using UniqueBio = std::unique_ptr<BIO, BioFree>;
using UniqueX509 = std::unique_ptr<X509, X509Free>;

// A key protected by a passphrase is refused rather than asked for on a terminal that a daemon
// does not have.
int NoPassphrase(char*, int, int, void*) { return 0; }

// The PEM certificates of `pem`, in file order; what follows the last one is ignored.
std::vector<UniqueX509> ReadCertificates(const std::string& pem) {
  std::vector<UniqueX509> certs;
  UniqueBio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  while (bio) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr);
    if (cert == nullptr) break;
    certs.emplace_back(cert);
  }
  ERR_clear_error();  // the end of the input reads as an error
  return certs;
}

// `key: <why>`, for the start-up error that names the setting at fault.
std::unexpected<Error> KeyError(std::string_view key, const std::string& why) {
  return Fail(std::string(key) + ": " + why);
}

// The whole of a PEM file; certificate and key files are small, a larger one is not PEM.
Result<std::string> ReadPem(std::string_view key, const std::string& path) {
  constexpr std::size_t kMaxPemBytes = 1 << 20;
  auto content = units::ReadFile(path, kMaxPemBytes);
  if (!content) return KeyError(key, content.error().message());
  if (content->size() > kMaxPemBytes) return KeyError(key, path + ": larger than 1 MiB");
  return content;
}

Result<void> LoadTrust(SSL_CTX* ctx, const std::string& ca_file) {
  if (ca_file.empty()) {
    // The system's trust store (OpenSSL's default certificate directory and file).
    SSL_CTX_set_default_verify_paths(ctx);
    ERR_clear_error();
    return {};
  }
  auto pem = ReadPem("ca_file", ca_file);
  if (!pem) return std::unexpected(pem.error());
  auto certs = ReadCertificates(*pem);
  if (certs.empty()) return KeyError("ca_file", "no PEM certificate in " + ca_file);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const auto& cert : certs) X509_STORE_add_cert(store, cert.get());
  ERR_clear_error();  // a certificate given twice is no error
  return {};
}

Result<void> LoadIdentity(SSL_CTX* ctx, const TlsClientOptions& options) {
  if (options.cert_file.empty() != options.key_file.empty()) {
    return KeyError(options.cert_file.empty() ? "cert_file" : "key_file",
                    "cert_file and key_file go together: both or neither");
  }
  if (options.cert_file.empty()) return {};
  auto cert_pem = ReadPem("cert_file", options.cert_file);
  if (!cert_pem) return std::unexpected(cert_pem.error());
  auto key_pem = ReadPem("key_file", options.key_file);
  if (!key_pem) return std::unexpected(key_pem.error());

  auto certs = ReadCertificates(*cert_pem);
  if (certs.empty()) return KeyError("cert_file", "no PEM certificate in " + options.cert_file);
  UniqueBio bio(BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size())));
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr);
  ERR_clear_error();
  if (!key) {
    return KeyError("key_file", "no PEM private key in " + options.key_file +
                                    " (a key protected by a passphrase cannot be used)");
  }
  if (SSL_CTX_use_certificate(ctx, certs.front().get()) != 1) {
    ERR_clear_error();
    return KeyError("cert_file", "the certificate in " + options.cert_file + " cannot be used");
  }
  for (std::size_t i = 1; i < certs.size(); ++i) SSL_CTX_add1_chain_cert(ctx, certs[i].get());
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return KeyError("key_file", "the key in " + options.key_file +
                                    " does not match the certificate of cert_file " +
                                    options.cert_file);
  }
  return {};
}

}  // namespace

TlsClientContext::TlsClientContext()
    : context_(std::make_unique<ssl::context>(ssl::context::tls_client)) {}

TlsClientContext::~TlsClientContext() = default;

ssl::context& TlsClientContext::context() const { return *context_; }

Result<std::shared_ptr<TlsClientContext>> TlsClientContext::New(const TlsClientOptions& options) {
  // The settings below are the whole TLS policy: the system's openssl.cnf is not read, so a
  // static build and a packaged one behave alike.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  std::shared_ptr<TlsClientContext> made(new TlsClientContext());
  SSL_CTX* ctx = made->context_->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_security_level(ctx, 2);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // Pooled connections sit idle between scrapes: they keep no record buffers meanwhile.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_default_passwd_cb(ctx, NoPassphrase);

  made->verify_ = !options.insecure_skip_verify;
  made->server_name_ = options.server_name;
  SSL_CTX_set_verify(ctx, made->verify_ ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  if (auto trusted = LoadTrust(ctx, options.ca_file); !trusted) {
    return std::unexpected(trusted.error());
  }
  if (auto identity = LoadIdentity(ctx, options); !identity) {
    return std::unexpected(identity.error());
  }
  return made;
}

}  // namespace brannock::http
