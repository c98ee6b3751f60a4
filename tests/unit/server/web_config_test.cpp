/*
 * Passes YAML text and a directory to ParseWebConfig and checks what comes back, either the full
 * error text or the fields of the parsed configuration. The directory is what relative file names
 * are joined to, and the expectations show that certificate, key and user values are taken as
 * text, since `x` or `a` is enough to parse. Refusals are table-driven, while accepted input is
 * split between files that say nothing and files that set keys. The text of the errors is part of
 * what is tested, so rewording a message in the parser means changing the table as well.
 */
#include "internal/server/web_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brannock::server {
namespace {

// The fields point at string literals, which live as long as the program, so the table can hold
// plain pointers.
struct BadCase {
  // Printed when a check fails, to tell which row it was.
  const char* name;
  // The file as ParseWebConfig gets it. Line numbers in the expected error count from 1 within
  // this text.
  const char* yaml;
  const char* error;  // the whole error text
};

// Each unusable file is refused with an error that names the key (and its line where it has one).
TEST(WebConfigTest, RefusesUnusableFilesNamingTheKey) {
  const std::vector<BadCase> cases = {
      {"unknown top key", "tls_server_config: {}\nrate: 1\n",
       "line 2: web config: field rate not found in type web.Config"},
      {"unknown tls key", "tls_server_config:\n  cert_file: a\n  keyfile: b\n",
       "line 3: tls_server_config: field keyfile not found in type web.TLSConfig"},
      {"unknown http key", "http_server_config:\n  http3: true\n",
       "line 2: http_server_config: field http3 not found in type web.HTTPConfig"},
      {"version", "tls_server_config:\n  cert_file: a\n  key_file: b\n  min_version: TLS14\n",
       "line 4: tls_server_config.min_version: unknown TLS version: TLS14"},
      {"cipher", "tls_server_config:\n  cipher_suites: [TLS_RSA_WITH_RC4_128_SHA]\n",
       "line 2: tls_server_config.cipher_suites: unknown cipher: TLS_RSA_WITH_RC4_128_SHA"},
      {"curve", "tls_server_config:\n  curve_preferences: [CurveP224]\n",
       "line 2: tls_server_config.curve_preferences: unknown curve: CurveP224"},
      {"client auth", "tls_server_config:\n  client_auth_type: Always\n",
       "line 2: tls_server_config.client_auth_type: invalid ClientAuth: Always"},
      {"list for text", "tls_server_config:\n  cert_file: [a]\n",
       "line 2: tls_server_config.cert_file: cannot unmarshal !!seq into string"},
      {"text for list", "tls_server_config:\n  client_allowed_sans: a\n",
       "line 2: tls_server_config.client_allowed_sans: cannot unmarshal !!str into []string"},
      {"bool", "http_server_config:\n  http2: maybe\n",
       "line 2: http_server_config.http2: cannot unmarshal !!str `maybe` into bool"},
      {"top is a list", "- a\n", "line 1: web config: cannot unmarshal !!seq into web.Config"},
      {"header not allowed", "http_server_config:\n  headers:\n    Server: x\n",
       "line 3: http_server_config.headers: HTTP header \"Server\" can not be configured"},
      {"header value", "http_server_config:\n  headers:\n    X-Frame-Options: allow\n",
       "line 3: http_server_config.headers.X-Frame-Options: invalid value \"allow\", expected one "
       "of: deny, sameorigin"},
      {"duplicate user", "basic_auth_users:\n  a: x\n  a: y\n",
       "line 3: basic_auth_users: key \"a\" already set in map"},
      {"no cert", "tls_server_config:\n  key_file: k\n",
       "tls_server_config: missing one of cert or cert_file"},
      {"no key", "tls_server_config:\n  cert_file: c\n",
       "tls_server_config: missing one of key or key_file"},
      {"range",
       "tls_server_config:\n  cert_file: c\n  key_file: k\n  min_version: TLS13\n"
       "  max_version: TLS12\n",
       "tls_server_config: min_version TLS13 is above max_version TLS12"},
      {"ca without policy",
       "tls_server_config:\n  cert_file: c\n  key_file: k\n  client_ca_file: a\n",
       "tls_server_config: client CA's have been configured without a Client Auth Policy"},
      {"verify without ca",
       "tls_server_config:\n  cert_file: c\n  key_file: k\n"
       "  client_auth_type: RequireAndVerifyClientCert\n",
       "tls_server_config.client_auth_type: verifying client certificates needs client_ca_file or "
       "client_ca"},
      {"sans with optional cert",
       "tls_server_config:\n  cert_file: c\n  key_file: k\n  client_ca_file: a\n"
       "  client_auth_type: VerifyClientCertIfGiven\n  client_allowed_sans: [x]\n",
       "tls_server_config.client_allowed_sans: requires client_auth_type to be one of "
       "RequireAnyClientCert or RequireAndVerifyClientCert"},
      {"yaml syntax", "tls_server_config:\n  cert_file: a\n b: c\n",
       "yaml: line 2: did not find expected key"},
  };
  for (const BadCase& c : cases) {
    auto config = ParseWebConfig(c.yaml, "/etc/brannock");
    // Leaves the whole test at the first file that is accepted, as there is then no error to read;
    // the rows after it do not run.
    ASSERT_FALSE(config.has_value()) << c.name;
    // Compares the whole text, so a changed key path or line number fails as well as a changed
    // wording. Unlike the assertion above, a mismatch lets the loop go on.
    EXPECT_EQ(config.error().message(), c.error) << c.name;
  }
}

// Covers no bytes at all, a comment alone, a document marker alone, and section keys with no
// value. The last matters most: a bare `tls_server_config:` leaves TLS off and must not be refused
// for lacking a certificate.
TEST(WebConfigTest, EmptyFileMeansPlainHttpWithoutAuthentication) {
  for (const char* text : {"", "# nothing\n", "---\n", "tls_server_config:\nbasic_auth_users:\n"}) {
    auto config = ParseWebConfig(text, "/etc");
    // The streamed error() is evaluated only when the assertion fails, which is when an error
    // exists.
    ASSERT_TRUE(config.has_value()) << text << config.error().message();
    EXPECT_FALSE(config->tls_enabled) << text;
    EXPECT_TRUE(config->users.empty()) << text;
    EXPECT_TRUE(config->headers.empty()) << text;
    EXPECT_TRUE(config->Files().empty()) << text;
  }
}

// The first text sets keys to values that mostly differ from the defaults, so a key that is
// ignored shows up; the second gives just a certificate and a key, so the remaining fields show
// their defaults.
TEST(WebConfigTest, ReadsEveryKeyWithTheToolkitDefaults) {
  auto config = ParseWebConfig(R"(
tls_server_config:
  cert_file: server.crt
  key_file: /abs/server.key
  client_ca_file: ca/ca.crt
  client_auth_type: RequireAndVerifyClientCert
  client_allowed_sans: [scraper.example, 10.0.0.1]
  max_version: TLS12
  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, TLS_AES_128_GCM_SHA256]
  curve_preferences: [X25519, CurveP256]
  prefer_server_cipher_suites: false
http_server_config:
  http2: false
  headers:
    X-Frame-Options: deny
    Strict-Transport-Security: max-age=31536000
    X-XSS-Protection: ""
basic_auth_users:
  alice: $2y$10$abc
  "bob": $2b$10$def
)",
                               "/etc/brannock");
  ASSERT_TRUE(config.has_value()) << config.error().message();
  const WebTlsConfig& tls = config->tls;
  EXPECT_TRUE(config->tls_enabled);
  // A relative name is joined to the directory argument, and the absolute key path below stays as
  // written.
  EXPECT_EQ(tls.cert_file, "/etc/brannock/server.crt");
  EXPECT_EQ(tls.key_file, "/abs/server.key");
  EXPECT_EQ(tls.client_ca_file, "/etc/brannock/ca/ca.crt");
  EXPECT_EQ(tls.client_auth, ClientAuth::kRequireAndVerifyClientCert);
  EXPECT_EQ(tls.client_allowed_sans, (std::vector<std::string>{"scraper.example", "10.0.0.1"}));
  // min_version is not in the text, so this is the default. It equals the max_version given, which
  // shows that a range of a single version is accepted.
  EXPECT_EQ(tls.min_version, TlsVersion::kTls12);
  EXPECT_EQ(tls.max_version, TlsVersion::kTls12);
  // The names are turned into OpenSSL's form. TLS_AES_128_GCM_SHA256, a TLS 1.3 suite, is accepted
  // in the file but left out of this list.
  EXPECT_EQ(tls.cipher_suites, std::vector<std::string>{"ECDHE-RSA-AES128-GCM-SHA256"});
  EXPECT_EQ(tls.curve_preferences, (std::vector<std::string>{"X25519", "P-256"}));
  EXPECT_FALSE(tls.prefer_server_cipher_suites);
  EXPECT_FALSE(config->http2);
  // A blank header is unset.
  EXPECT_EQ(config->headers.size(), 2u);
  // The part after the user name is kept unchanged; the quotes around "bob" belong to YAML and are
  // not part of the key.
  EXPECT_EQ(config->users.at("alice"), "$2y$10$abc");
  EXPECT_EQ(config->users.at("bob"), "$2b$10$def");
  // Lists the resolved paths, not the text of the file, in the order certificate, key, client CA.
  EXPECT_EQ(config->Files(),
            (std::vector<std::string>{"/etc/brannock/server.crt", "/abs/server.key",
                                      "/etc/brannock/ca/ca.crt"}));

  // `cert` and `key` carry their content inline in place of a file name, which also satisfies the
  // check for a missing certificate or key.
  auto defaults = ParseWebConfig("tls_server_config:\n  cert: x\n  key: y\n", "/d");
  ASSERT_TRUE(defaults.has_value()) << defaults.error().message();
  EXPECT_TRUE(defaults->tls_enabled);
  EXPECT_EQ(defaults->tls.min_version, TlsVersion::kTls12);
  EXPECT_EQ(defaults->tls.max_version, TlsVersion::kTls13);
  EXPECT_TRUE(defaults->tls.prefer_server_cipher_suites);
  EXPECT_EQ(defaults->tls.client_auth, ClientAuth::kNoClientCert);
  EXPECT_TRUE(defaults->http2);
  // Inline values name no file, so there is nothing to list even though TLS is on.
  EXPECT_TRUE(defaults->Files().empty());
}

}  // namespace
}  // namespace brannock::server
