#include "pkg/http/basic_auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/http/basic_credentials.h"
#include "pkg/http/credential_cache.h"

namespace brannock::http {

namespace {

using Verdict = BasicAuth::Verdict;

constexpr std::size_t kBcryptHashSize = 60;  // "$2b$" "10" "$" + 22 of salt + 31 of hash
constexpr int kMinCost = 4;
constexpr int kMaxCost = 31;
constexpr int kCostWithoutUsers = 10;

bool IsBcryptDigit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '/';
}

// The cost of a bcrypt hash in the modular crypt format, or why it is not one. Only the form is
// checked here: whether it matches a password shows when a client sends one.
Result<int> BcryptCost(std::string_view hash) {
  const auto not_bcrypt = [] {
    return Fail(
        "not a bcrypt hash (\"$2a$\", \"$2b$\" or \"$2y$\", a two-digit cost, \"$\" and 53 "
        "characters of salt and hash)");
  };
  if (hash.size() != kBcryptHashSize || hash.substr(0, 2) != "$2" ||
      (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') || hash[3] != '$' || hash[6] != '$') {
    return not_bcrypt();
  }
  if (hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9') return not_bcrypt();
  if (!std::all_of(hash.begin() + 7, hash.end(), IsBcryptDigit)) return not_bcrypt();
  const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  if (cost < kMinCost || cost > kMaxCost) {
    return Fail("bcrypt cost " + std::string(hash.substr(4, 2)) + " is outside 04 to 31");
  }
  return cost;
}

// A bcrypt setting (method, cost, fresh random salt) for the users that are not in the table: an
// unknown user's password is hashed with it at the cost of the dearest known hash, so with the
// usual single cost an answer takes as long whether the user exists or not.
Result<std::string> DummySetting(int cost) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", cost, nullptr, 0, setting, sizeof setting) == nullptr) {
    return Fail(std::string("cannot make a bcrypt salt: ") + std::strerror(errno));
  }
  return std::string(setting);
}

// A check waiting for a worker.
struct Job {
  std::string user;
  std::string password;  // wiped once hashed
  CredentialDigest digest;
  std::function<void(Verdict)> done;
};

}  // namespace

// Who touches what:
// - users, dummy_setting, digest_key, options: written in New before any worker starts, read-only
//   after, by any thread without a lock.
// - queue, stopping, allowed, denied: under `mutex`, by Check (callers' threads), the workers and
//   the destructor. `wake` is signalled when a job is queued or stopping is set; an idle worker
//   sleeps on it.
// - hashes: atomic, added to by the workers, read by anyone.
// - workers: New starts them and the destructor joins them; no one else touches the vector.
// Each worker holds a reference to this State, so it outlives a BasicAuth destroyed from a
// worker's own callback (that worker is detached rather than joined).
struct BasicAuth::State {
  State(std::map<std::string, std::string> u, BasicAuthOptions o)
      : users(std::move(u)), options(o), allowed(o.cache_size), denied(o.cache_size) {}

  std::map<std::string, std::string> users;
  std::string dummy_setting;
  std::array<unsigned char, 32> digest_key{};
  const BasicAuthOptions options;

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> queue;
  bool stopping = false;
  // Credentials found good and found bad, apart, so that a flood of wrong guesses cannot push a
  // scraper's good credential out and make it wait behind the flood.
  CredentialCache allowed;
  CredentialCache denied;

  std::atomic<std::uint64_t> hashes{0};
  std::vector<std::thread> workers;

  // SHA-256 of a key drawn at random for this object, the user's length, the user and the
  // password: a cache key that does not show the password, and whose values for guessed
  // passwords cannot be worked out ahead of time. The length keeps ("a:b", "c") apart from
  // ("a", "b:c").
  CredentialDigest Digest(const BasicCredentials& credentials) const {
    CredentialDigest digest{};
    const std::uint64_t user_size = credentials.user.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok =
        ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
        EVP_DigestUpdate(ctx, digest_key.data(), digest_key.size()) == 1 &&
        EVP_DigestUpdate(ctx, &user_size, sizeof user_size) == 1 &&
        EVP_DigestUpdate(ctx, credentials.user.data(), credentials.user.size()) == 1 &&
        EVP_DigestUpdate(ctx, credentials.password.data(), credentials.password.size()) == 1 &&
        EVP_DigestFinal_ex(ctx, digest.data(), nullptr) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) throw std::runtime_error("SHA-256 is not available");
    return digest;
  }

  // The cached verdict; the caller holds `mutex`.
  std::optional<Verdict> Cached(const CredentialDigest& digest) {
    if (allowed.Contains(digest)) return Verdict::kAllowed;
    if (denied.Contains(digest)) return Verdict::kDenied;
    return std::nullopt;
  }

  // Runs bcrypt once: against the user's hash, or the dummy setting for an unknown user (always
  // denied). The computed hash is compared in constant time.
  Verdict Hash(const Job& job, crypt_data& scratch) {
    const auto it = users.find(job.user);
    const std::string& setting = it != users.end() ? it->second : dummy_setting;
    const char* computed =
        crypt_rn(job.password.c_str(), setting.c_str(), &scratch, static_cast<int>(sizeof scratch));
    hashes.fetch_add(1, std::memory_order_relaxed);
    if (it == users.end() || computed == nullptr) return Verdict::kDenied;
    const bool match = std::strlen(computed) == setting.size() &&
                       CRYPTO_memcmp(computed, setting.data(), setting.size()) == 0;
    return match ? Verdict::kAllowed : Verdict::kDenied;
  }

  // Takes the next job, or nullopt once stopping; sleeps while there is none.
  std::optional<Job> Next() {
    std::unique_lock lock(mutex);
    wake.wait(lock, [this] { return stopping || !queue.empty(); });
    if (stopping) return std::nullopt;
    Job job = std::move(queue.front());
    queue.pop_front();
    return job;
  }

  void Work() {
    // crypt_rn's working memory (about 32 KiB), zeroed as it wants before first use.
    auto scratch = std::make_unique<crypt_data>();
    while (std::optional<Job> job = Next()) {
      std::optional<Verdict> verdict;
      {
        std::lock_guard lock(mutex);
        verdict = Cached(job->digest);  // an identical check queued earlier has settled it
      }
      if (!verdict) {
        verdict = Hash(*job, *scratch);
        std::lock_guard lock(mutex);
        (*verdict == Verdict::kAllowed ? allowed : denied).Insert(job->digest);
      }
      OPENSSL_cleanse(job->password.data(), job->password.size());
      job->done(*verdict);
      // The callback and its captures go before the next turn: they may hold the last reference
      // to the BasicAuth, whose destructor then runs here, without `mutex` held.
      job.reset();
    }
    OPENSSL_cleanse(scratch.get(), sizeof *scratch);
  }
};

BasicAuth::BasicAuth(std::shared_ptr<State> state) : state_(std::move(state)) {}

Result<std::shared_ptr<BasicAuth>> BasicAuth::New(std::map<std::string, std::string> users,
                                                  BasicAuthOptions options) {
  if (options.workers == 0) return Fail("basic auth needs at least one worker");
  int cost = users.empty() ? kCostWithoutUsers : kMinCost;
  for (const auto& [user, hash] : users) {
    Result<int> user_cost = BcryptCost(hash);
    if (!user_cost) return Fail("user \"" + user + "\": " + user_cost.error().message());
    cost = std::max(cost, *user_cost);
  }
  auto state = std::make_shared<State>(std::move(users), options);
  Result<std::string> dummy = DummySetting(cost);
  if (!dummy) return std::unexpected(dummy.error());
  state->dummy_setting = std::move(*dummy);
  if (RAND_bytes(state->digest_key.data(), static_cast<int>(state->digest_key.size())) != 1) {
    return Fail("cannot draw a random key for the credential cache");
  }
  std::shared_ptr<BasicAuth> auth(new BasicAuth(state));
  try {
    for (std::size_t i = 0; i < options.workers; ++i) {
      state->workers.emplace_back([state] { state->Work(); });
    }
  } catch (const std::system_error& e) {
    return Fail(std::string("cannot start a basic auth worker: ") + e.what());  // ~auth joins
  }
  return auth;
}

void BasicAuth::Check(std::string_view authorization, std::function<void(Verdict)> done) const {
  std::optional<BasicCredentials> credentials = ParseBasicAuthorization(authorization);
  // A NUL would end the password for crypt, letting "secret\0anything" pass for "secret".
  if (!credentials || credentials->password.find('\0') != std::string::npos) {
    done(Verdict::kDenied);
    return;
  }
  // A worker may answer, and its callback drop the last reference to this BasicAuth, before the
  // wake-up below: hold the State here.
  const std::shared_ptr<State> state = state_;
  const CredentialDigest digest = state->Digest(*credentials);
  std::optional<Verdict> verdict;
  {
    std::lock_guard lock(state->mutex);
    verdict = state->Cached(digest);
    if (!verdict && state->queue.size() >= state->options.max_waiting) verdict = Verdict::kBusy;
    if (!verdict) {
      state->queue.push_back(Job{std::move(credentials->user), std::move(credentials->password),
                                 digest, std::move(done)});
    }
  }
  if (verdict) {
    OPENSSL_cleanse(credentials->password.data(), credentials->password.size());
    done(*verdict);
    return;
  }
  state->wake.notify_one();
}

std::uint64_t BasicAuth::HashesComputed() const {
  return state_->hashes.load(std::memory_order_relaxed);
}

BasicAuth::~BasicAuth() {
  std::deque<Job> pending;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    pending.swap(state_->queue);
  }
  state_->wake.notify_all();
  for (Job& job : pending) {
    OPENSSL_cleanse(job.password.data(), job.password.size());
    job.done(Verdict::kDenied);
  }
  pending.clear();
  for (std::thread& worker : state_->workers) {
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();
    } else if (worker.joinable()) {
      worker.join();
    }
  }
}

}  // namespace brannock::http
