// Cost of a basic-auth check: a credential seen for the first time (one bcrypt run on a worker,
// by cost), one answered from the cache, and reading the header alone.
// Run: build/bench/auth/auth_bench

#include <benchmark/benchmark.h>
#include <crypt.h>

#include <future>
#include <map>
#include <memory>
#include <string>

#include "pkg/http/basic_auth.h"
#include "pkg/http/basic_credentials.h"

namespace {

using brannock::http::BasicAuth;
using brannock::http::BasicAuthorization;
using brannock::http::ParseBasicAuthorization;

// A "$2b$" hash of `password` at `cost`, as htpasswd -B -C cost makes one.
std::string Hash(const char* password, int cost) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  crypt_gensalt_rn("$2b$", cost, nullptr, 0, setting, sizeof setting);
  crypt_data data{};
  return crypt_rn(password, setting, &data, sizeof data);
}

BasicAuth::Verdict CheckAndWait(const BasicAuth& auth, const std::string& header) {
  std::promise<BasicAuth::Verdict> answer;
  auth.Check(header, [&](BasicAuth::Verdict v) { answer.set_value(v); });
  return answer.get_future().get();
}

void BM_NewCredential(benchmark::State& state) {
  const int cost = static_cast<int>(state.range(0));
  // No cache: every check runs bcrypt, as the first check of a credential does.
  auto auth = BasicAuth::New({{"prometheus", Hash("scrape-secret", cost)}}, {.cache_size = 0});
  const std::string header = BasicAuthorization("prometheus", "scrape-secret");
  for (auto _ : state) benchmark::DoNotOptimize(CheckAndWait(**auth, header));
}
BENCHMARK(BM_NewCredential)->Arg(10)->Arg(12)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CachedCredential(benchmark::State& state) {
  auto auth = BasicAuth::New({{"prometheus", Hash("scrape-secret", 10)}});
  const std::string header = BasicAuthorization("prometheus", "scrape-secret");
  CheckAndWait(**auth, header);
  for (auto _ : state) benchmark::DoNotOptimize(CheckAndWait(**auth, header));
}
BENCHMARK(BM_CachedCredential);

void BM_ParseHeader(benchmark::State& state) {
  const std::string header = BasicAuthorization("prometheus", "scrape-secret");
  for (auto _ : state) benchmark::DoNotOptimize(ParseBasicAuthorization(header));
}
BENCHMARK(BM_ParseHeader);

}  // namespace

BENCHMARK_MAIN();
