// Input meant to exhaust the parser or the decoder: each case must end quickly with a clean error
// or a result, never a crash or runaway memory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "pkg/yaml/decoder.h"

namespace brannock::yaml {
namespace {

struct Target {
  std::string address;
  std::int64_t port = 0;
};

const Record<Target>& TargetType() {
  static const auto type = Record<Target>("exporter.Config")
                               .Field("address", &Target::address)
                               .Field("port", &Target::port);
  return type;
}

// Reduces a decode to one string, "ok" or the error text, and drops the decoded values, since
// these tests care only about how decoding ends.
std::string Decoded(const std::string& text) {
  Target t;
  auto r = Unmarshal(text, TargetType(), t);
  return r ? "ok" : r.error().message();
}

TEST(HostileInputTest, MergeBombStopsOnTheAliasBudget) {
  // Ten levels of ten merged aliases each: 10^10 mappings once expanded.
  std::string text = "a0: &a0 {port: 1, k: v}\n";
  // Each level refers ten times to the one before: a1 is {<<: [*a0, *a0, ...]}, and so on up to
  // a9. The text stays short while the work of following the merges grows tenfold per level.
  for (int i = 1; i < 10; ++i) {
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " {<<: [";
    for (int j = 0; j < 10; ++j) text += (j ? ", *a" : "*a") + std::to_string(i - 1);
    text += "]}\n";
  }
  text += "<<: *a9\n";
  EXPECT_EQ(Decoded(text), "yaml: document contains excessive aliasing");
}

TEST(HostileInputTest, BillionLaughsAreNeverExpanded) {
  std::string text = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  std::string previous = "a";
  // Nine more levels of nine aliases each, so j would stand for 9^10 strings, about 3.5 billion,
  // if expanded.
  for (char name = 'b'; name <= 'j'; ++name) {
    text += std::string(1, name) + ": &" + name + " [";
    for (int j = 0; j < 9; ++j) text += (j ? ", *" : "*") + previous;
    text += "]\n";
    previous = name;
  }
  EXPECT_EQ(Decoded(text), "ok");  // under unknown keys nothing is decoded
  // A sequence cannot fit a string, so the mismatch is reported at j without walking its contents.
  // The line is 10, where j is anchored, not the line of the alias.
  EXPECT_EQ(Decoded(text + "address: *j\n"),
            "yaml: unmarshal errors:\n  line 10: cannot unmarshal !!seq into string");
}

TEST(HostileInputTest, SelfContainingAnchorsFailCleanly) {
  EXPECT_EQ(Decoded("a: &a {<<: *a}\n<<: *a"), "yaml: anchor 'a' value contains itself");
  // A sequence that holds itself is harmless here because the string target rejects it before its
  // items are visited; only the merge above has to follow the cycle.
  EXPECT_EQ(Decoded("a: &a [*a]\naddress: *a"),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string");
}

TEST(HostileInputTest, DeepNestingStopsAtTheDepthLimit) {
  const std::string flow = "address: " + std::string(20000, '[') + std::string(20000, ']');
  EXPECT_EQ(Decoded(flow), "yaml: exceeded max depth of 10000");
  // The limit is inclusive: 10000 open brackets still parse, and only the type mismatch remains.
  EXPECT_EQ(Decoded("address: " + std::string(10000, '[') + std::string(10000, ']')),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string");
  std::string block;
  for (int i = 0; i < 10001; ++i) block += "- ";
  block += "x\n";
  EXPECT_EQ(Decoded(block), "yaml: exceeded max depth of 10000");
  std::string lines;
  for (int i = 0; i < 10001; ++i) lines += std::string(i, ' ') + "k:\n";
  EXPECT_EQ(Decoded(lines), "yaml: line 10001: exceeded max depth of 10000");
  // Merges nested inline, deeper than the decoder follows them.
  std::string merges;
  for (int i = 0; i < kMaxDecodeDepth; ++i) merges += "{<<: ";
  merges += "{port: 1}" + std::string(kMaxDecodeDepth, '}');
  EXPECT_EQ(Decoded("<<: " + merges), "yaml: exceeded max depth of 1000");
}

TEST(HostileInputTest, TooManyNodesFail) {
  std::string text = "items: [";
  // The loop and the closing 0 make kMaxNodes + 1 items, which exceed the budget by themselves.
  for (int i = 0; i < kMaxNodes; ++i) text += "0,";
  text += "0]\n";
  EXPECT_EQ(Decoded(text), "yaml: document contains too many nodes");
}

TEST(HostileInputTest, ControlBytesAreRefused) {
  // The explicit length keeps the NUL in the string; without it the constructor would stop there.
  EXPECT_EQ(Decoded(std::string("port: 1\0\n", 9)), "yaml: control characters are not allowed");
  EXPECT_EQ(Decoded(std::string("\0", 1)), "yaml: control characters are not allowed");
  EXPECT_EQ(Decoded("address: \"\\0\""), "ok");  // an escaped NUL is a character like any other
}

TEST(HostileInputTest, RandomBytesNeverCrash) {
  // A fixed seed repeats the same inputs on each run with a given standard library, so a failure
  // can be reproduced.
  std::mt19937 random(20260101);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> length(1, 2048);
  for (int round = 0; round < 300; ++round) {
    std::string text(static_cast<std::size_t>(length(random)), '\0');
    for (char& c : text) c = static_cast<char>(byte(random));
    std::string result = Decoded(text);
    EXPECT_TRUE(result == "ok" || result.starts_with("yaml: ")) << result;
  }
}

TEST(HostileInputTest, HundredMegabyteStreamEndsWithinTheNodeBudget) {
  const auto path =
      std::filesystem::temp_directory_path() / ("yaml_big_" + std::to_string(::getpid()) + ".yaml");
  {
    // The inner scope closes and flushes the stream before the file is opened for reading.
    std::ofstream out(path, std::ios::binary);
    std::string chunk;
    for (int i = 0; i < 10000; ++i) chunk += "key" + std::to_string(i) + ": value\n";
    while (out.tellp() < 100 * 1024 * 1024) out << chunk;
  }
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  Target t;
  auto r = DecodeFd(fd, path.string(), TargetType(), t);
  ::close(fd);
  // Removed before the assertions on the result, so a failure there does not leave the large file
  // behind.
  std::filesystem::remove(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "yaml: document contains too many nodes");
}

}  // namespace
}  // namespace brannock::yaml
