/*
 * Checks how TLS settings for the engine connection are chosen from the host string, the swarm_tls
 * section and Docker's environment variables. Each case feeds ResolveEngineTls a fake environment
 * built by From, so the real one plays no part. The answer has three forms that the tests keep
 * apart: an error, no TLS, or a choice with its source and options.
 */
#include "internal/metrics/engine_tls.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace brannock::metrics {
namespace {

using Env = std::map<std::string, std::string>;

// The map is copied into the closure, so a temporary such as From({}) is fine. Names that are not
// set read as an empty string, which makes unset and empty the same to the resolver.
Environment From(const Env& env) {
  return [env](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
}

TEST(ResolveEngineTlsTest, TakesSwarmTlsFirstThenDockersEnvironmentAndAlwaysVerifies) {
  const config::EngineTls file{.CaFile = "/ca.pem",
                               .CertFile = "/c.pem",
                               .KeyFile = "/k.pem",
                               .ServerName = "engine.example",
                               .InsecureSkipVerify = true,
                               .Present = true};
  // The trailing slash is deliberate: it stays in the source text, but the file paths still come
  // out as /certs/ca.pem with a single slash.
  const Env docker_env{{"DOCKER_CERT_PATH", "/certs/"}, {"HOME", "/home/x"}};
  struct Case {
    std::string host;
    config::EngineTls tls;
    Env env;
    std::string source;  // empty: no TLS
    http::TlsClientOptions want;
  };
  const Case cases[] = {
      // swarm_tls wins over the environment, and gives every option as written.
      {"tcp://10.0.0.1:2376",
       file,
       docker_env,
       "swarm_tls",
       {"/ca.pem", "/c.pem", "/k.pem", "engine.example", true}},
      {"http://10.0.0.1:2376", {.Present = true}, {}, "swarm_tls", {}},
      // Docker's variables: DOCKER_CERT_PATH alone is verified all the same.
      {"tcp://10.0.0.1:2376",
       {},
       docker_env,
       "DOCKER_CERT_PATH /certs/",
       {"/certs/ca.pem", "/certs/cert.pem", "/certs/key.pem", "", false}},
      {"tcp://10.0.0.1:2376",
       {},
       {{"DOCKER_CERT_PATH", "/certs"}, {"DOCKER_TLS_VERIFY", ""}},
       "DOCKER_CERT_PATH /certs",
       {"/certs/ca.pem", "/certs/cert.pem", "/certs/key.pem", "", false}},
      // Any non-empty DOCKER_TLS_VERIFY turns TLS on, as for Docker's CLI; certificates from
      // ~/.docker without DOCKER_CERT_PATH.
      {"tcp://10.0.0.1:2376",
       {},
       {{"DOCKER_TLS_VERIFY", "0"}, {"HOME", "/home/x"}},
       "DOCKER_TLS_VERIFY, certificates in /home/x/.docker",
       {"/home/x/.docker/ca.pem", "/home/x/.docker/cert.pem", "/home/x/.docker/key.pem", "",
        false}},
      // No TLS: nothing set, a local socket (the environment is for TCP hosts), no "://".
      {"tcp://10.0.0.1:2375", {}, {{"HOME", "/home/x"}}, "", {}},
      {"unix:///var/run/docker.sock", {}, docker_env, "", {}},
      {"10.0.0.1:2376", file, docker_env, "", {}},
  };
  for (const Case& c : cases) {
    auto got = ResolveEngineTls(c.host, c.tls, From(c.env));
    ASSERT_TRUE(got.has_value()) << c.host << ": " << got.error().message();
    // The outer result holds an error or an answer; the inner optional is empty when the
    // connection is to go without TLS.
    if (c.source.empty()) {
      EXPECT_FALSE(got->has_value()) << c.host;
      continue;
    }
    ASSERT_TRUE(got->has_value()) << c.host;
    const EngineTlsChoice& choice = **got;
    EXPECT_EQ(choice.source, c.source);
    EXPECT_EQ(choice.options.ca_file, c.want.ca_file) << c.source;
    EXPECT_EQ(choice.options.cert_file, c.want.cert_file) << c.source;
    EXPECT_EQ(choice.options.key_file, c.want.key_file) << c.source;
    EXPECT_EQ(choice.options.server_name, c.want.server_name) << c.source;
    EXPECT_EQ(choice.options.insecure_skip_verify, c.want.insecure_skip_verify) << c.source;
  }
}

// An explicit swarm_tls on a local socket is an error, whereas Docker's variables are just ignored
// there, as the unix case in the table above shows.
TEST(ResolveEngineTlsTest, RefusesSwarmTlsForALocalSocket) {
  for (const std::string host : {"unix:///var/run/docker.sock", "npipe:////./pipe/docker"}) {
    // Present alone is enough to be refused, with no certificate file named.
    auto got = ResolveEngineTls(host, {.Present = true}, From({}));
    ASSERT_FALSE(got.has_value()) << host;
    EXPECT_EQ(got.error().message(), "swarm_tls needs a tcp:// swarm_host, not " + host);
  }
}

}  // namespace
}  // namespace brannock::metrics
