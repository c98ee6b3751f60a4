/*
 * Exercises HTTP Basic authentication from the header text to the verdict, with passwords checked
 * against bcrypt hashes. CheckAndWait turns the callback of Check into an Answer that also tells
 * whether the callback ran on the calling thread. Together with HashesComputed() this separates
 * answers that come from the cache or an early refusal from those a worker had to hash. Two of the
 * worker tests stop the only worker inside a callback with BlockedWorker, so that the state of the
 * queue is known before the next check is made.
 */
#include "pkg/http/basic_auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/http/basic_credentials.h"

namespace brannock::http {
namespace {

using Verdict = BasicAuth::Verdict;
using namespace std::string_literals;

// Cost-4 hashes made with libxcrypt, one per accepted prefix, and a cost-10 "$2y$" hash made by
// Go's bcrypt (the exporter toolkit's hash of "fakepassword"), which crosses implementations.
const std::map<std::string, std::string> kUsers = {
    {"alice", "$2a$04$AlicesaltalicesaltaliOlnhC2LLRv6rzAg5SpXdcbeRcsqwJraq"},  // "alice-pw"
    {"bob", "$2b$04$BobsaltbobsaltbobsaltOcxDgqTQ3wzbHiOowZR63ajDgHv6lVC6"},    // "bob:pw:x"
    {"carol", "$2y$04$Carolsaltcarolsaltcare6FGhPkXRrPmrUJHEG5lXvlMHAltZFVq"},  // "carol pw"
    {"dave", "$2y$10$QOauhQNbBCuQDKes6eFzPeMqBSjb7Mr5DUmpZ/VcEd00UAV/LDeSi"},   // "fakepassword"
};
// The users of kUsers whose hashes are cheap, for tests that check many times.
const std::map<std::string, std::string> kCheapUsers = {
    {"alice", kUsers.at("alice")}, {"bob", kUsers.at("bob")}, {"carol", kUsers.at("carol")}};

std::string Header(std::string_view user, std::string_view password) {
  return BasicAuthorization(user, password);
}

// Gives back null when New fails, and EXPECT_TRUE does not end the test, so callers assert on the
// pointer before they dereference it. The streamed auth.error() is evaluated only when the
// expectation fails, which is the only time an error exists.
std::shared_ptr<BasicAuth> MakeAuth(const std::map<std::string, std::string>& users,
                                    BasicAuthOptions options = {}) {
  Result<std::shared_ptr<BasicAuth>> auth = BasicAuth::New(users, options);
  EXPECT_TRUE(auth.has_value()) << auth.error().message();
  return auth.value_or(nullptr);
}

struct Answer {
  Verdict verdict;
  bool inline_call;  // `done` ran on the calling thread, before Check returned
};

// Blocks until the callback has run, so the caller needs a worker that is free or an answer that
// needs none. The lambda reads the thread id where it runs, and comparing it with the id taken
// beforehand tells an answer given inside Check from one given by a worker.
Answer CheckAndWait(const BasicAuth& auth, std::string_view header) {
  std::promise<Answer> answer;
  const std::thread::id caller = std::this_thread::get_id();
  auth.Check(header, [&](Verdict v) {
    answer.set_value(Answer{v, std::this_thread::get_id() == caller});
  });
  return answer.get_future().get();
}

// ---- the header -------------------------------------------------------------------------------

TEST(ParseBasicAuthorizationTest, ReadsStrictBase64AfterTheScheme) {
  struct Case {
    std::string header;
    std::optional<std::pair<std::string, std::string>> want;
  };
  // For the row with stray bits: in "cHc=" the last letter c is 28, binary 011100, and only its
  // upper four bits belong to the "w" of "pw". The letter d is 29, binary 011101, and differs only
  // in the two dropped bits, so "cHd=" decodes to the same password. "Og==" is a lone colon, which
  // gives an empty user and an empty password.
  const std::vector<Case> cases = {
      {"Basic YWxpY2U6YWxpY2UtcHc=", {{"alice", "alice-pw"}}},
      {"basic YWxpY2U6YWxpY2UtcHc=", {{"alice", "alice-pw"}}},
      {"BASIC YWxpY2U6YWxpY2UtcHc=", {{"alice", "alice-pw"}}},
      {"Basic Ym9iOmJvYjpwdzp4", {{"bob", "bob:pw:x"}}},  // the user ends at the first colon
      {"Basic Og==", {{"", ""}}},
      {"Basic YWxpY2U6\r\nYWxpY2UtcHc=\r\n", {{"alice", "alice-pw"}}},
      {"Basic YWxpY2U6YWxpY2UtcHd=", {{"alice", "alice-pw"}}},  // stray low bits are ignored
      {"", std::nullopt},
      {"Basic", std::nullopt},
      {"Basic ", std::nullopt},                      // decodes to "", no colon
      {"Basic YWxpY2VhbGljZS1wdw==", std::nullopt},  // no colon
      {"Bearer YWxpY2U6YWxpY2UtcHc=", std::nullopt},
      {"Basic  YWxpY2U6YWxpY2UtcHc=", std::nullopt},  // two spaces
      {"Basic\tYWxpY2U6YWxpY2UtcHc=", std::nullopt},
      {"BasicYWxpY2U6YWxpY2UtcHc=", std::nullopt},
      {"Basic YWxpY2U6YWxpY2UtcHc", std::nullopt},    // padding missing
      {"Basic YWxpY2U6YWxpY2UtcHc==", std::nullopt},  // one "=" too many
      {"Basic YWxpY2U6YWxpY2UtcHc= ", std::nullopt},  // text after the padding
      {"Basic YWxp=Y2U6YWxpY2UtcHc=", std::nullopt},  // padding inside
      {"Basic YWxpY2U6YWxpY2UtcHc=YWxp", std::nullopt},
      {"Basic YWxpY2U6YWxp Y2UtcHc=", std::nullopt},
      {"Basic YWxpY2U6YWxpY2Ut-Hc=", std::nullopt},  // the URL alphabet is not base64 here
      {"Basic Y===", std::nullopt},
      {"Basic ====", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    const std::optional<BasicCredentials> got = ParseBasicAuthorization(c.header);
    // A mismatch ends the test here, so below this line a parsed result implies that c.want is set
    // and can be dereferenced.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->user, c.want->first);
      EXPECT_EQ(got->password, c.want->second);
    }
  }
}

TEST(BasicAuthorizationTest, WritesPaddedBase64) {
  // As `printf %s user:password | base64` writes them: each remainder of three bytes.
  EXPECT_EQ(BasicAuthorization("alice", "alice-pw"), "Basic YWxpY2U6YWxpY2UtcHc=");
  // "bob:bob:pw:x" is 12 bytes and needs no padding, "alice:alice-pw" is 14, two over a multiple
  // of three, and gets one "=", and "mallory:alice-pw" is 16, one over, and gets two.
  EXPECT_EQ(BasicAuthorization("bob", "bob:pw:x"), "Basic Ym9iOmJvYjpwdzp4");
  EXPECT_EQ(BasicAuthorization("mallory", "alice-pw"), "Basic bWFsbG9yeTphbGljZS1wdw==");
  EXPECT_EQ(BasicAuthorization("", ""), "Basic Og==");
  // The s suffix keeps the NUL inside the string. This user name ends in a colon, so the joined
  // text holds two in a row; parsing splits at the first, and the second comes back as the start
  // of the password. A user name with a colon therefore does not survive the round trip.
  const std::string binary = "\xff\x00\x80:"s;
  const std::optional<BasicCredentials> back =
      ParseBasicAuthorization(BasicAuthorization(binary, "\xfe"s));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->user, "\xff\x00\x80"s);
  EXPECT_EQ(back->password, ":\xfe"s);
}

// ---- verdicts ----------------------------------------------------------------------------------

TEST(BasicAuthVerdictTest, AllowsOnlyTheRightPasswordOfAKnownUser) {
  const std::shared_ptr<BasicAuth> auth = MakeAuth(kUsers);
  ASSERT_NE(auth, nullptr);
  struct Case {
    std::string name;
    std::string header;
    Verdict want;
    bool hashes;  // the answer needs a bcrypt run
  };
  // All rows share one BasicAuth, so their order matters: the lower-case scheme row counts on the
  // first row having cached alice's credential. An unknown user costs one hash just as a wrong
  // password does. The password with a NUL is denied without hashing; a C string function would
  // stop at the NUL and see the correct "alice-pw".
  const std::vector<Case> cases = {
      {"$2a$ hash", Header("alice", "alice-pw"), Verdict::kAllowed, true},
      {"$2b$ hash, colons in the password", Header("bob", "bob:pw:x"), Verdict::kAllowed, true},
      {"$2y$ hash", Header("carol", "carol pw"), Verdict::kAllowed, true},
      {"$2y$ hash made by Go", Header("dave", "fakepassword"), Verdict::kAllowed, true},
      {"lower-case scheme", "basic " + Header("alice", "alice-pw").substr(6), Verdict::kAllowed,
       false},  // the same credential, cached by now
      {"missing header", "", Verdict::kDenied, false},
      {"wrong scheme", "Bearer " + Header("alice", "alice-pw").substr(6), Verdict::kDenied, false},
      {"bad base64", "Basic YWxpY2U6YWxpY2UtcHc", Verdict::kDenied, false},
      {"no colon", "Basic YWxpY2VhbGljZS1wdw==", Verdict::kDenied, false},
      {"wrong password", Header("alice", "alice-pw "), Verdict::kDenied, true},
      {"another user's password", Header("bob", "alice-pw"), Verdict::kDenied, true},
      {"user in another case", Header("Alice", "alice-pw"), Verdict::kDenied, true},
      {"unknown user", Header("mallory", "alice-pw"), Verdict::kDenied, true},
      {"unknown user, empty password", Header("mallory", ""), Verdict::kDenied, true},
      {"empty password", Header("alice", ""), Verdict::kDenied, true},
      {"password cut by a NUL", Header("alice", "alice-pw\0x"s), Verdict::kDenied, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter runs on over the rows, so each row looks at the difference. It is read straight
    // after the answer, which requires a worker to count its hash before it calls back.
    const std::uint64_t before = auth->HashesComputed();
    const Answer answer = CheckAndWait(*auth, c.header);
    EXPECT_EQ(answer.verdict, c.want);
    EXPECT_EQ(auth->HashesComputed() - before, c.hashes ? 1u : 0u);
    // bcrypt never runs on the caller's thread; what needs none is answered at once.
    EXPECT_EQ(answer.inline_call, !c.hashes);
  }
}

TEST(BasicAuthVerdictTest, RefusesUnusableHashesNamingTheUser) {
  const std::vector<std::string> hashes = {
      "",
      "secret",
      "$1$saltsalt$qjXMvbEw8oaL.CzflDugX/",                            // MD5-crypt
      "$2x$04$AlicesaltalicesaltaliOlnhC2LLRv6rzAg5SpXdcbeRcsqwJraq",  // the buggy-era variant
      "$2$04$AlicesaltalicesaltaliOlnhC2LLRv6rzAg5SpXdcbeRcsqwJraq",
      "$2a$03$AlicesaltalicesaltaliOlnhC2LLRv6rzAg5SpXdcbeRcsqwJraq",  // cost below 4
      "$2a$32$AlicesaltalicesaltaliOlnhC2LLRv6rzAg5SpXdcbeRcsqwJraq",  // cost above 31
      "$2a$4$AlicesaltalicesaltaliOlnhC2LLRv6rzAg5SpXdcbeRcsqwJraqx",
      "$2a$04$AlicesaltalicesaltaliOlnhC2LLRv6rzAg5SpXdcbeRcsqwJra",  // one short
      "$2a$04$AlicesaltalicesaltaliOlnhC2LLRv6rzAg5SpXdcbeRcsqwJraq=",
      "$2a$04$Alicesaltalicesaltali-lnhC2LLRv6rzAg5SpXdcbeRcsqwJraq",  // not bcrypt's alphabet
      " $2a$04$AlicesaltalicesaltaliOlnhC2LLRv6rzAg5SpXdcbeRcsqwJraq",
  };
  for (const std::string& hash : hashes) {
    SCOPED_TRACE(hash);
    // Starts again from three valid users for each hash, so the error can only be about zed and
    // has to name that user.
    std::map<std::string, std::string> users = kCheapUsers;
    users["zed"] = hash;
    const Result<std::shared_ptr<BasicAuth>> auth = BasicAuth::New(users);
    ASSERT_FALSE(auth.has_value());
    EXPECT_TRUE(auth.error().message().starts_with("user \"zed\": ")) << auth.error().message();
    // substr(7) throws when the string is shorter than seven characters, as "" and "secret" are,
    // so the short entries are left out. For the others the prefix with the cost, such as
    // "$2a$04$", may appear in the message, but the rest of the hash may not.
    if (hash.size() > 8) {
      EXPECT_EQ(auth.error().message().find(hash.substr(7)), std::string::npos)
          << "the hash is shown: " << auth.error().message();
    }
  }
  EXPECT_TRUE(BasicAuth::New(kCheapUsers).has_value());
  // No workers is an error from New, whereas a cache size of zero is a valid setting.
  EXPECT_FALSE(BasicAuth::New(kCheapUsers, {.workers = 0}).has_value());
}

TEST(BasicAuthVerdictTest, DeniesEveryoneWithoutUsers) {
  // An empty user map is accepted, not reported as an error. The check still computes one hash, so
  // there has to be something to hash against even when no user is configured.
  const std::shared_ptr<BasicAuth> auth = MakeAuth({});
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(CheckAndWait(*auth, Header("alice", "alice-pw")).verdict, Verdict::kDenied);
  EXPECT_EQ(auth->HashesComputed(), 1u);
}

// ---- the cache ---------------------------------------------------------------------------------

TEST(BasicAuthCacheTest, HashesEachDistinctCredentialOnce) {
  const std::shared_ptr<BasicAuth> auth = MakeAuth(kCheapUsers);
  ASSERT_NE(auth, nullptr);
  const std::vector<std::pair<std::string, Verdict>> credentials = {
      {Header("alice", "alice-pw"), Verdict::kAllowed},
      {Header("alice", "wrong"), Verdict::kDenied},
      {Header("mallory", "alice-pw"), Verdict::kDenied},
      {Header("bob", "bob:pw:x"), Verdict::kAllowed},
  };
  // The first round hashes four credentials on the workers; the second and third are answered
  // inline, denials included. That makes twelve checks and four hashes.
  for (int round = 0; round < 3; ++round) {
    for (const auto& [header, want] : credentials) {
      SCOPED_TRACE(header);
      const Answer answer = CheckAndWait(*auth, header);
      EXPECT_EQ(answer.verdict, want);
      EXPECT_EQ(answer.inline_call, round > 0);
    }
  }
  EXPECT_EQ(auth->HashesComputed(), credentials.size());
  // The key is the (user, password) pair: moving the colon makes another credential.
  EXPECT_EQ(CheckAndWait(*auth, Header("alice:alice", "pw")).verdict, Verdict::kDenied);
  // The header carries "alice:alice:pw", which parses as user "alice" with password "alice:pw". No
  // earlier check used that pair, so it costs a fifth hash.
  EXPECT_EQ(auth->HashesComputed(), credentials.size() + 1);
}

TEST(BasicAuthCacheTest, EvictsTheLeastRecentlyUsed) {
  const std::shared_ptr<BasicAuth> auth = MakeAuth(kCheapUsers, {.cache_size = 2});
  ASSERT_NE(auth, nullptr);
  const std::string a = Header("alice", "alice-pw");
  const std::string b = Header("bob", "bob:pw:x");
  const std::string c = Header("carol", "carol pw");
  // With room for two, a and b fill the cache, the second a is a hit that leaves b as the oldest,
  // and c then replaces b. Four checks thus cost three hashes; without the refresh on a hit, a
  // would have been dropped.
  for (const std::string& h : {a, b, a, c}) CheckAndWait(*auth, h);  // c pushes b out, not a
  EXPECT_EQ(auth->HashesComputed(), 3u);
  EXPECT_TRUE(CheckAndWait(*auth, a).inline_call);
  EXPECT_TRUE(CheckAndWait(*auth, c).inline_call);
  // Checked after a and c, because hashing b again stores it and takes the place of one of them.
  EXPECT_FALSE(CheckAndWait(*auth, b).inline_call);
  EXPECT_EQ(auth->HashesComputed(), 4u);
}

TEST(BasicAuthCacheTest, WrongGuessesDoNotPushOutAGoodCredential) {
  const std::shared_ptr<BasicAuth> auth = MakeAuth(kCheapUsers, {.cache_size = 2});
  ASSERT_NE(auth, nullptr);
  const std::string good = Header("alice", "alice-pw");
  ASSERT_EQ(CheckAndWait(*auth, good).verdict, Verdict::kAllowed);
  // Five different denied credentials go through a cache of two. If denials competed with allowed
  // credentials for the same places, alice's entry would be gone after the second guess and the
  // last check would not be inline.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(CheckAndWait(*auth, Header("alice", "guess" + std::to_string(i))).verdict,
              Verdict::kDenied);
  }
  const Answer again = CheckAndWait(*auth, good);
  EXPECT_EQ(again.verdict, Verdict::kAllowed);
  EXPECT_TRUE(again.inline_call);
}

TEST(BasicAuthCacheTest, SizeZeroHashesEveryTime) {
  // Zero turns the cache off instead of meaning unlimited, so even a repeated correct password
  // goes to a worker each time.
  const std::shared_ptr<BasicAuth> auth = MakeAuth(kCheapUsers, {.cache_size = 0});
  ASSERT_NE(auth, nullptr);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(CheckAndWait(*auth, Header("alice", "alice-pw")).verdict, Verdict::kAllowed);
  }
  EXPECT_EQ(auth->HashesComputed(), 3u);
}

// ---- the workers -------------------------------------------------------------------------------

// Holds the only worker inside the callback of a first check until Release().
class BlockedWorker {
 public:
  // The credential must not be in the cache of `auth` yet: a cached answer would run the callback
  // on this thread, where release_.wait() would block for good. Waiting for entered_ means the
  // worker is already taken when the constructor returns, so later checks can only queue. The
  // callback holds `this`, so the object has to outlive it.
  explicit BlockedWorker(const BasicAuth& auth) {
    auth.Check(Header("alice", "alice-pw"), [this](Verdict v) {
      entered_.count_down();
      release_.wait();
      verdict_.set_value(v);
    });
    entered_.wait();
  }
  // To be called once, since the latch starts at one and must not be counted below zero.
  void Release() { release_.count_down(); }
  // Blocks until the callback has been released, and works only once, because a promise hands out
  // its future a single time.
  Verdict verdict() { return verdict_.get_future().get(); }

 private:
  std::latch entered_{1};
  std::latch release_{1};
  std::promise<Verdict> verdict_;
};

TEST(BasicAuthWorkerTest, IsBusyWhenTheQueueIsFull) {
  // The check held by the worker does not count as waiting: alice occupies the worker, bob and the
  // wrong password for carol take the two places, and the fourth credential finds none.
  const std::shared_ptr<BasicAuth> auth = MakeAuth(kCheapUsers, {.workers = 1, .max_waiting = 2});
  ASSERT_NE(auth, nullptr);
  BlockedWorker blocked(*auth);
  std::promise<Verdict> queued[2];
  auth->Check(Header("bob", "bob:pw:x"), [&](Verdict v) { queued[0].set_value(v); });
  auth->Check(Header("carol", "wrong"), [&](Verdict v) { queued[1].set_value(v); });

  // Full: a new credential is refused at once, while a cached one is still answered.
  const Answer busy = CheckAndWait(*auth, Header("carol", "carol pw"));
  EXPECT_EQ(busy.verdict, Verdict::kBusy);
  EXPECT_TRUE(busy.inline_call);
  // Alice's callback is still blocked at this point, so an inline answer means that her verdict
  // was cached before the callback was called.
  const Answer cached = CheckAndWait(*auth, Header("alice", "alice-pw"));
  EXPECT_EQ(cached.verdict, Verdict::kAllowed);
  EXPECT_TRUE(cached.inline_call);

  blocked.Release();
  EXPECT_EQ(blocked.verdict(), Verdict::kAllowed);
  // Once both queued answers are in, the queue is empty and the refused credential can be tried
  // again. It is then allowed, which shows that kBusy was not kept in the cache as its verdict.
  EXPECT_EQ(queued[0].get_future().get(), Verdict::kAllowed);
  EXPECT_EQ(queued[1].get_future().get(), Verdict::kDenied);
  // Room again.
  EXPECT_EQ(CheckAndWait(*auth, Header("carol", "carol pw")).verdict, Verdict::kAllowed);
}

TEST(BasicAuthWorkerTest, DestructionDeniesQueuedChecksAndFinishesTheRunningOne) {
  std::shared_ptr<BasicAuth> auth = MakeAuth(kCheapUsers, {.workers = 1});
  ASSERT_NE(auth, nullptr);
  auto blocked = std::make_unique<BlockedWorker>(*auth);
  std::promise<Verdict> queued;
  auth->Check(Header("bob", "bob:pw:x"), [&](Verdict v) { queued.set_value(v); });

  // The destructor waits for the running check, so it needs a thread of its own while this one
  // goes on to release the worker. Bob's password is correct, yet his queued check is denied
  // because it never starts. If the destructor waited for the worker before it emptied the queue,
  // the get() below would never return.
  std::thread destroyer([&] { auth.reset(); });
  EXPECT_EQ(queued.get_future().get(), Verdict::kDenied);  // before the worker is free
  blocked->Release();
  // `blocked` has to live until this join, as the worker's callback uses its latch and promise.
  destroyer.join();
  EXPECT_EQ(blocked->verdict(), Verdict::kAllowed);
}

TEST(BasicAuthWorkerTest, ACallbackMayDropTheLastReference) {
  std::shared_ptr<BasicAuth> auth = MakeAuth(kCheapUsers, {.workers = 2});
  ASSERT_NE(auth, nullptr);
  std::promise<Verdict> answer;
  // The lambda takes over the shared pointer and leaves `auth` null, so from then on the
  // callback's `keep` is what holds the object alive.
  BasicAuth& ref = *auth;
  // A thread cannot join itself, so the destructor has to cope with running on one of the threads
  // it is about to stop. The callback uses its capture again after the reset, so it must not be
  // destroyed along with the BasicAuth.
  ref.Check(Header("alice", "alice-pw"), [&answer, keep = std::move(auth)](Verdict v) mutable {
    keep.reset();  // ~BasicAuth on the worker's own thread
    answer.set_value(v);
  });
  EXPECT_EQ(answer.get_future().get(), Verdict::kAllowed);
}

TEST(BasicAuthWorkerTest, ManyThreadsGetTheirOwnAnswersExactlyOnce) {
  constexpr std::size_t kWorkers = 4;
  const std::shared_ptr<BasicAuth> auth =
      MakeAuth(kCheapUsers, {.workers = kWorkers, .max_waiting = 100000});
  ASSERT_NE(auth, nullptr);
  const std::vector<std::pair<std::string, Verdict>> credentials = {
      {Header("alice", "alice-pw"), Verdict::kAllowed},
      {Header("bob", "bob:pw:x"), Verdict::kAllowed},
      {Header("carol", "carol pw"), Verdict::kAllowed},
      {Header("alice", "x"), Verdict::kDenied},
      {Header("mallory", "x"), Verdict::kDenied},
      {"Basic !!", Verdict::kDenied},
  };
  constexpr int kThreads = 8;
  constexpr int kChecksPerThread = 200;
  std::atomic<int> answered{0};
  std::atomic<int> wrong{0};
  std::latch all_done(kThreads * kChecksPerThread);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kChecksPerThread; ++i) {
        // Each thread starts one credential further on, and threads 6 and 7 start where 0 and 1
        // do, so the same uncached credential can reach several workers at once.
        const auto& [header, want] = credentials[(t + i) % credentials.size()];
        // `want` is copied into the callback, which may run on a worker after this iteration is
        // over.
        auth->Check(header, [&, want = want](Verdict v) {
          if (v != want) wrong.fetch_add(1);
          answered.fetch_add(1);
          all_done.count_down();
        });
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Joining the threads only shows that every check was handed in; the latch waits for the
  // callbacks. Each callback raises `answered` before it counts down, so all 1600 are visible
  // afterwards.
  all_done.wait();
  EXPECT_EQ(answered.load(), kThreads * kChecksPerThread);
  EXPECT_EQ(wrong.load(), 0);
  // Checks of one credential queued before its first answer may each hash, but no more than one
  // per worker at once; every later one is answered from the cache.
  EXPECT_LE(auth->HashesComputed(), (credentials.size() - 1) * kWorkers);
}

}  // namespace
}  // namespace brannock::http
