#include "pkg/prom/gzip.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gunzip.h"

namespace brannock::prom {
namespace {

// Exposition lines with digests: long repeats between lines, hex that barely compresses.
std::string Exposition(std::size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string out;
  while (out.size() < size) {
    char digest[65];
    for (int i = 0; i < 64; ++i) digest[i] = "0123456789abcdef"[random() % 16];
    digest[64] = '\0';
    out += "swarm_service_info{image=\"reg.example.io/team/app:1.";
    out += std::to_string(random() % 30) + "@sha256:" + digest + "\",service_name=\"app_";
    out += std::to_string(out.size()) + "\"} 1\n";
  }
  out.resize(size);
  return out;
}

std::string Random(std::size_t size) {
  std::mt19937_64 random(7);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

// Several threads compressing large bodies at once, each with its own compressors (the fast one
// from 256 KiB on, the default one below) and scratch buffer: every body still comes back whole,
// random bytes (stored blocks) too.
TEST(GzipTest, ConcurrentLargeBodiesRoundTrip) {
  std::vector<std::string> bodies;
  for (unsigned i = 0; i < 3; ++i) bodies.push_back(Exposition(400'000 + 50'000 * i, 10 + i));
  bodies.push_back(Random(300'000));
  bodies.push_back(Exposition(200'000, 13));
  bodies.push_back(Random(100'000));
  std::vector<std::string> results(bodies.size() * 3);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < bodies.size(); ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t round = 0; round < 3; ++round) {
        results[t * 3 + round] = Gzip(bodies[t]).value_or("");
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Gunzip(results[i]), bodies[i / 3]);
  }
}

// A thread's output buffer is made anew for a body less than half its size, and given back after
// a body past the release size (16 MiB): bodies on either side of both, one after the other on
// one thread, each come back whole.
TEST(GzipTest, BodiesAcrossTheReleaseSizeRoundTripOnOneThread) {
  const std::string large = Exposition(17 << 20, 5);
  const std::string medium = Exposition(3 << 20, 6);
  const std::string small = Exposition(1000, 7);
  for (const std::string* body : {&large, &small, &medium, &large, &large, &medium, &small}) {
    const std::optional<std::string> member = Gzip(*body);
    ASSERT_TRUE(member);
    EXPECT_EQ(Gunzip(*member), *body) << body->size();
  }
}

// A body met twice in a row is remembered with its member, and that very member answers the body
// from then on without compressing it again; a body that differs, if only in its last byte, is
// compressed anew, and the remembered one is forgotten until it is met twice in a row again. The
// compressor stamps each member with its call's number (in the gzip header's MTIME, which gunzip
// ignores), so an answer names the compression it came from.
TEST(GzipMemoTest, AnswersARepeatedBodyWithTheRememberedMemberAndCompressesAChangedOneAnew) {
  int calls = 0;
  GzipMemo memo([&](std::string_view in) {
    std::optional<std::string> member = Gzip(in);
    if (member) (*member)[4] = static_cast<char>(++calls);
    return member;
  });
  const std::string a = Exposition(200'000, 3);
  std::string b = a;
  b.back() ^= 1;
  struct Step {
    const char* what;
    const std::string& body;
    int member_of_call;
  };
  const Step steps[] = {
      {"a, first met: compressed", a, 1},
      {"a, met twice in a row: compressed and remembered", a, 2},
      {"a again: the remembered member", a, 2},
      {"a once more: still the remembered member", a, 2},
      {"b, a's last byte changed: compressed anew", b, 3},
      {"a after b: forgotten, compressed", a, 4},
      {"a, twice in a row again: compressed and remembered", a, 5},
      {"a: the member remembered anew", a, 5},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    std::string body = step.body;
    ASSERT_TRUE(memo.Compress(body));
    EXPECT_EQ(Gunzip(body), step.body);
    ASSERT_GT(body.size(), 4u);
    EXPECT_EQ(static_cast<int>(body[4]), step.member_of_call);
  }
  EXPECT_EQ(calls, 5);
}

// The memo must never answer a body with another body's member: the empty body before anything is
// remembered and after, bodies that differ only in their last byte, bodies that come back after
// another one, and bodies compressed by several threads sharing one memo each get a member of
// exactly themselves.
TEST(GzipMemoTest, EveryBodyGetsAMemberOfItself) {
  const std::string a = Exposition(200'000, 3);
  const std::string b = [&] {
    std::string last_byte_differs = a;
    last_byte_differs.back() ^= 1;
    return last_byte_differs;
  }();
  const std::string empty;
  GzipMemo memo;
  for (const std::string* in : {&empty, &a, &a, &b, &a, &b, &b, &a, &empty}) {
    std::string body = *in;
    ASSERT_TRUE(memo.Compress(body));
    EXPECT_EQ(Gunzip(body), *in) << (in == &a ? "a" : in == &b ? "b" : "empty");
  }

  std::vector<std::string> bodies = {a, b, Exposition(100'000, 4)};
  std::vector<std::vector<std::string>> results(3);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t round = 0; round < 6; ++round) {
        std::string body = bodies[(t + round) % bodies.size()];
        results[t].push_back(memo.Compress(body) ? body : "");
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t t = 0; t < results.size(); ++t) {
    for (std::size_t round = 0; round < results[t].size(); ++round) {
      EXPECT_EQ(Gunzip(results[t][round]), bodies[(t + round) % bodies.size()]) << t << round;
    }
  }
}

}  // namespace
}  // namespace brannock::prom
