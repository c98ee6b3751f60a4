/*
 * Checks which settings TlsClientContext::New accepts and how it words a refusal. The fixture
 * builds a directory of PEM files once for both tests, which only read it. The first test takes
 * usable options through to the OpenSSL context and reads back the values it ended up with; the
 * second feeds New options that cannot work and compares the whole error text.
 */
#include "pkg/http/tls_client_config.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <boost/asio/ssl/context.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace brannock::http {
namespace {

namespace fs = std::filesystem;

// A CA with a client certificate, a second key, an encrypted key and a file that is no PEM,
// made once with the openssl command.
class TlsClientContextTest : public ::testing::Test {
 protected:
  // Runs once before the first test, because making keys is slow and no test changes the files.
  // mkdtemp writes the chosen name into its argument, so pattern has to be a writable array and
  // not a string literal.
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/brannock-tls-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The commands are joined with && so that the first failure ends the script with a non-zero
    // status. other-key.pem is a sound key on the same curve as key.pem, so it can be refused only
    // for not matching cert.pem; locked-key.pem is key.pem itself behind a passphrase.
    const std::string script =
        "cd " + dir_.string() +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
        " -keyout ca-key.pem -out ca.pem -days 2 -subj /CN=ca"
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
        " -keyout key.pem -out cert.pem -days 2 -subj /CN=client"
        " && openssl genpkey -algorithm ec -pkeyopt ec_paramgen_curve:P-256 -out other-key.pem"
        " && openssl pkey -in key.pem -aes256 -passout pass:secret -out locked-key.pem"
        " && cat cert.pem ca.pem > chain.pem && echo not pem > junk.pem"
        " && cat ca-key.pem > mixed.pem && cat ca.pem >> mixed.pem"
        " && touch unreadable.pem && chmod 000 unreadable.pem";
    ASSERT_EQ(std::system((script + " 2>/dev/null").c_str()), 0) << script;
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static std::string Path(const std::string& name) { return (dir_ / name).string(); }

  static fs::path dir_;
};

fs::path TlsClientContextTest::dir_;

TEST_F(TlsClientContextTest, MakesAContextThatVerifiesUnlessToldNotTo) {
  // Each entry adds one thing to check: default trust, a CA file, a CA file with a leading key, a
  // client pair, a chain whose first certificate belongs to the key, and no verification.
  const TlsClientOptions usable[] = {
      {},  // the system's trust store
      {.ca_file = Path("ca.pem")},
      {.ca_file = Path("mixed.pem")},  // a key before the certificate is skipped
      {.ca_file = Path("ca.pem"), .cert_file = Path("cert.pem"), .key_file = Path("key.pem")},
      {.cert_file = Path("chain.pem"), .key_file = Path("key.pem"), .server_name = "engine"},
      {.insecure_skip_verify = true},
  };
  for (const TlsClientOptions& options : usable) {
    auto made = TlsClientContext::New(options);
    // The streamed operands are evaluated only when the assertion fails, so error() is not called
    // on a context that was made.
    ASSERT_TRUE(made.has_value()) << options.ca_file << " " << options.cert_file << ": "
                                  << made.error().message();
    // The handle belongs to the Boost context and is usable only while made is alive, here until
    // the end of the loop body.
    SSL_CTX* ctx = (*made)->context().native_handle();
    EXPECT_EQ((*made)->verify(), !options.insecure_skip_verify);
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx),
              options.insecure_skip_verify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER);
    // The protocol range is ours, whatever the system's openssl.cnf says.
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_3_VERSION);
    // Level 2 makes OpenSSL refuse keys below 112 bits of security; the P-256 keys of the fixture
    // offer 128.
    EXPECT_EQ(SSL_CTX_get_security_level(ctx), 2);
    EXPECT_EQ((*made)->server_name(), options.server_name);
  }
}

TEST_F(TlsClientContextTest, ASettingThatCannotWorkIsRefusedByItsName) {
  const bool root = ::geteuid() == 0;  // root reads files of any mode
  // Each message starts with the setting to correct, so half a pair is reported under the one left
  // out: cert_file alone gives "key_file: ...". Files that are valid PEM of the wrong kind count
  // as holding nothing usable. unreadable.pem is also empty, hence the two outcomes: root opens it
  // and finds no key, while other users fail at the open.
  const std::pair<TlsClientOptions, std::string> cases[] = {
      {{.ca_file = Path("none.pem")},
       "ca_file: open " + Path("none.pem") + ": no such file or directory"},
      {{.ca_file = Path("junk.pem")}, "ca_file: no PEM certificate in " + Path("junk.pem")},
      {{.ca_file = Path("key.pem")}, "ca_file: no PEM certificate in " + Path("key.pem")},
      {{.ca_file = dir_.string()}, "ca_file: read " + dir_.string() + ": is a directory"},
      {{.cert_file = Path("cert.pem")},
       "key_file: cert_file and key_file go together: both or neither"},
      {{.key_file = Path("key.pem")},
       "cert_file: cert_file and key_file go together: both or neither"},
      {{.cert_file = Path("none.pem"), .key_file = Path("key.pem")},
       "cert_file: open " + Path("none.pem") + ": no such file or directory"},
      {{.cert_file = Path("key.pem"), .key_file = Path("key.pem")},
       "cert_file: no PEM certificate in " + Path("key.pem")},
      {{.cert_file = Path("cert.pem"), .key_file = Path("cert.pem")},
       "key_file: no PEM private key in " + Path("cert.pem") +
           " (a key protected by a passphrase cannot be used)"},
      {{.cert_file = Path("cert.pem"), .key_file = Path("locked-key.pem")},
       "key_file: no PEM private key in " + Path("locked-key.pem") +
           " (a key protected by a passphrase cannot be used)"},
      {{.cert_file = Path("cert.pem"), .key_file = Path("other-key.pem")},
       "key_file: the key in " + Path("other-key.pem") +
           " does not match the certificate of cert_file " + Path("cert.pem")},
      {{.cert_file = Path("cert.pem"), .key_file = Path("unreadable.pem")},
       root ? "key_file: no PEM private key in " + Path("unreadable.pem") +
                  " (a key protected by a passphrase cannot be used)"
            : "key_file: open " + Path("unreadable.pem") + ": permission denied"},
  };
  for (const auto& [options, message] : cases) {
    auto made = TlsClientContext::New(options);
    ASSERT_FALSE(made.has_value()) << message;
    EXPECT_EQ(made.error().message(), message);
  }
}

}  // namespace
}  // namespace brannock::http
