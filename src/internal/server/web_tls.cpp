#include "internal/server/web_tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/ssl/context.hpp>
#include <string>
#include <vector>

#include "internal/exporter/config_file.h"

namespace brannock::server {
namespace {

namespace ssl = boost::asio::ssl;

// What a client certificate must satisfy; read by OpenSSL's verification on the io threads while
// a handshake runs, never written after the context is made.
struct ClientPolicy {
  bool verify_chain = false;
  std::vector<std::string> allowed_sans;
};

// The context and the policy its verification callback reads, made and released together.
struct TlsHolder {
  TlsHolder() : context(ssl::context::tls_server) {}
  ssl::context context;
  ClientPolicy policy;
};

// The suites TLS 1.2 and older offer by default: the forward-secret ones Go offers by default.
constexpr const char* kDefaultCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA";
constexpr const char* kTls13Ciphers =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kDefaultCurves = "X25519:P-256:P-384:P-521";
// The most certificate bytes a client may send; a longer chain fails the handshake.
constexpr long kMaxCertList = 100 * 1024;

// The last OpenSSL error in the queue as text, the queue emptied.
std::string OpenSslError() {
  unsigned long last = 0;
  while (const unsigned long code = ERR_get_error()) last = code;
  if (last == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(last);
  return reason != nullptr ? reason : "error " + std::to_string(last);
}

int ProtocolVersion(TlsVersion version) {
  switch (version) {
    case TlsVersion::kTls10:
      return TLS1_VERSION;
    case TlsVersion::kTls11:
      return TLS1_1_VERSION;
    case TlsVersion::kTls12:
      return TLS1_2_VERSION;
    case TlsVersion::kTls13:
      return TLS1_3_VERSION;
  }
  return TLS1_2_VERSION;
}

std::string JoinColon(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ":") + name;
  return out;
}

// A file's text, or the inline text when no file is named.
Result<std::string> Pem(const std::string& file, const std::string& inline_text,
                        std::string_view key) {
  if (file.empty()) return inline_text;
  auto content = exporter::ReadConfigFile(file);
  if (!content)
    return Fail("tls_server_config." + std::string(key) + ": " + content.error().message());
  return content;
}

// The subject alternative names of `cert` as Go's crypto/x509 lists them: DNS names, e-mail
// addresses, IP addresses and URIs.
std::vector<std::string> SubjectAltNames(X509* cert) {
  std::vector<std::string> names;
  auto* sans =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (sans == nullptr) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(sans, i);
    int type = 0;
    const auto* value = static_cast<const ASN1_STRING*>(GENERAL_NAME_get0_value(name, &type));
    if (value == nullptr) continue;
    const auto* data = reinterpret_cast<const char*>(ASN1_STRING_get0_data(value));
    const auto length = static_cast<std::size_t>(ASN1_STRING_length(value));
    if (type == GEN_DNS || type == GEN_EMAIL || type == GEN_URI) {
      names.emplace_back(data, length);
    } else if (type == GEN_IPADD && (length == 4 || length == 16)) {
      char text[INET6_ADDRSTRLEN] = {};
      if (inet_ntop(length == 4 ? AF_INET : AF_INET6, data, text, sizeof text) != nullptr) {
        names.emplace_back(text);
      }
    }
  }
  GENERAL_NAMES_free(sans);
  return names;
}

// Verification of a client certificate: the chain against the client CAs when the policy asks
// for it, then the allowed SANs. Runs inside OpenSSL's handshake, on the connection's thread.
int VerifyClient(X509_STORE_CTX* store, void* arg) {
  const auto& policy = *static_cast<const ClientPolicy*>(arg);
  if (policy.verify_chain && X509_verify_cert(store) <= 0) return 0;
  if (policy.allowed_sans.empty()) return 1;
  X509* cert = X509_STORE_CTX_get0_cert(store);
  if (cert != nullptr) {
    for (const std::string& san : SubjectAltNames(cert)) {
      if (std::find(policy.allowed_sans.begin(), policy.allowed_sans.end(), san) !=
          policy.allowed_sans.end()) {
        return 1;
      }
    }
  }
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// Trusts every certificate of `pem` for client verification and names them to clients as the
// acceptable issuers.
Result<void> LoadClientCas(SSL_CTX* ctx, const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    const bool added =
        X509_STORE_add_cert(store, cert) == 1 && SSL_CTX_add_client_CA(ctx, cert) == 1;
    X509_free(cert);
    if (!added) return Fail(OpenSslError());
    ++count;
  }
  ERR_clear_error();  // the end of the text reads as "no start line"
  if (count == 0) return Fail("no valid certificates found");
  return {};
}

Result<void> LoadKeyPair(ssl::context& context, const WebTlsConfig& tls) {
  auto cert = Pem(tls.cert_file, tls.cert, tls.cert_file.empty() ? "cert" : "cert_file");
  if (!cert) return std::unexpected(cert.error());
  auto key = Pem(tls.key_file, tls.key, tls.key_file.empty() ? "key" : "key_file");
  if (!key) return std::unexpected(key.error());
  const std::string where = tls.cert_file.empty() ? "cert" : "cert_file";
  boost::system::error_code ec;
  context.use_certificate_chain(boost::asio::buffer(*cert), ec);
  if (ec)
    return Fail("tls_server_config." + where + ": failed to load X509KeyPair: " + ec.message());
  context.use_private_key(boost::asio::buffer(*key), ssl::context::pem, ec);
  std::fill(key->begin(), key->end(), '\0');
  const std::string key_where = tls.key_file.empty() ? "key" : "key_file";
  if (ec)
    return Fail("tls_server_config." + key_where + ": failed to load X509KeyPair: " + ec.message());
  if (SSL_CTX_check_private_key(context.native_handle()) != 1) {
    return Fail("tls_server_config." + key_where +
                ": failed to load X509KeyPair: private key does not match public key");
  }
  return {};
}

Result<void> SetClientAuth(TlsHolder& holder, const WebTlsConfig& tls) {
  SSL_CTX* ctx = holder.context.native_handle();
  int mode = SSL_VERIFY_PEER;
  switch (tls.client_auth) {
    case ClientAuth::kNoClientCert:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
      return {};
    case ClientAuth::kRequestClientCert:
      break;
    case ClientAuth::kRequireAnyClientCert:
      mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      break;
    case ClientAuth::kVerifyClientCertIfGiven:
      holder.policy.verify_chain = true;
      break;
    case ClientAuth::kRequireAndVerifyClientCert:
      holder.policy.verify_chain = true;
      mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      break;
  }
  holder.policy.allowed_sans = tls.client_allowed_sans;
  if (!tls.client_ca_file.empty() || !tls.client_ca.empty()) {
    const std::string_view key = tls.client_ca_file.empty() ? "client_ca" : "client_ca_file";
    auto pem = Pem(tls.client_ca_file, tls.client_ca, key);
    if (!pem) return std::unexpected(pem.error());
    if (auto loaded = LoadClientCas(ctx, *pem); !loaded) {
      return Fail("tls_server_config." + std::string(key) + ": " + loaded.error().message());
    }
  }
  SSL_CTX_set_verify(ctx, mode, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, &VerifyClient, &holder.policy);
  return {};
}

Result<void> SetProtocol(SSL_CTX* ctx, const WebTlsConfig& tls) {
  if (SSL_CTX_set_min_proto_version(ctx, ProtocolVersion(tls.min_version)) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, ProtocolVersion(tls.max_version)) != 1) {
    return Fail("tls_server_config.min_version: " + OpenSslError());
  }
  // TLS 1.0 and 1.1 sign with SHA-1 and MD5, which every security level above 0 refuses.
  SSL_CTX_set_security_level(ctx, tls.min_version < TlsVersion::kTls12 ? 0 : 1);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  if (tls.prefer_server_cipher_suites) {
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  } else {
    SSL_CTX_clear_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  }
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_max_cert_list(ctx, kMaxCertList);
  static constexpr unsigned char kSessionContext[] = "brannock";
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  const std::string ciphers =
      tls.cipher_suites.empty() ? kDefaultCiphers : JoinColon(tls.cipher_suites);
  if (SSL_CTX_set_cipher_list(ctx, ciphers.c_str()) != 1 ||
      SSL_CTX_set_ciphersuites(ctx, kTls13Ciphers) != 1) {
    return Fail("tls_server_config.cipher_suites: " + OpenSslError());
  }
  const std::string curves =
      tls.curve_preferences.empty() ? kDefaultCurves : JoinColon(tls.curve_preferences);
  if (SSL_CTX_set1_groups_list(ctx, curves.c_str()) != 1) {
    return Fail("tls_server_config.curve_preferences: " + OpenSslError());
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<ssl::context>> NewTlsContext(const WebTlsConfig& tls) {
  // The settings made here are the whole TLS policy: the system's openssl.cnf is not read (the
  // one-layer image has none), so the image and the package behave alike.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  auto holder = std::make_shared<TlsHolder>();
  ERR_clear_error();
  if (auto set = SetProtocol(holder->context.native_handle(), tls); !set) {
    return std::unexpected(set.error());
  }
  if (auto loaded = LoadKeyPair(holder->context, tls); !loaded)
    return std::unexpected(loaded.error());
  if (auto set = SetClientAuth(*holder, tls); !set) return std::unexpected(set.error());
  return std::shared_ptr<ssl::context>(holder, &holder->context);
}

}  // namespace brannock::server
