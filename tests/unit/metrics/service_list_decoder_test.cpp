#include "internal/metrics/service_list_decoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brannock::metrics {
namespace {

// Decodes `body` fed in pieces of `piece` bytes, as a socket might deliver it.
Result<std::vector<SwarmService>> Decode(ServiceListDecoder& decoder, std::string_view body,
                                         std::size_t piece) {
  for (std::size_t at = 0; at < body.size() && !decoder.Done(); at += piece) {
    if (auto fed = decoder.Write(body.substr(at, piece)); !fed) return std::unexpected(fed.error());
  }
  return decoder.Finish();
}

Result<std::vector<SwarmService>> Decode(std::string_view body, std::size_t piece) {
  ServiceListDecoder decoder;
  return Decode(decoder, body, piece);
}

constexpr std::size_t kPieces[] = {1, 7, std::numeric_limits<std::size_t>::max()};

// `body` decodes to `expected` whether it arrives a byte at a time, in small pieces or whole.
void ExpectDecodedInAnyPieces(std::string_view body, const std::vector<SwarmService>& expected) {
  for (std::size_t piece : kPieces) {
    SCOPED_TRACE(piece);
    auto services = Decode(body, piece);
    ASSERT_TRUE(services) << services.error().message();
    EXPECT_EQ(*services, expected);
  }
}

TEST(ServiceListDecoderTest, KeepsTheReadMembersOfEveryService) {
  std::string body = R"([
    {"ID":"a","Spec":{"Name":"web","Labels":{"Spec":"x","Name":"no"},
      "TaskTemplate":{"ContainerSpec":{"Image":"shop-web:1.25","Args":["a",{"Image":"no"}]}},
      "Mode":{"Replicated":{"Replicas":3}}},"Endpoint":{"Spec":{"Name":"wrong"}}},
    {"Spec":{"Name":"agent","TaskTemplate":{"ContainerSpec":{"Image":"agent@sha256:abc"}},
      "Mode":{"Global":{}}}},
    {"Spec":{"Name":"plugin","TaskTemplate":{"PluginSpec":{"Name":"p"}},"Mode":{"Replicated":{}}}},
    {"Spec":{"Name":"bare","TaskTemplate":{"ContainerSpec":{}},"Mode":{"Replicated":null}}},
    {"Spec":{"Name":"scaled","TaskTemplate":{"ContainerSpec":{"Image":"i"}},
      "Mode":{"Replicated":{"Replicas":0}}}},
    {"Spec":{"Name":"big","Mode":{"Replicated":{"Replicas":18446744073709551615}}}},
    {"Spec":{"Name":"nullcount","Mode":{"Replicated":{"Replicas":null}}}},
    {"Spec":{"name":"lower","Mode":{"replicated":{"Replicas":1}}}},
    {"Spec":{"Name":"bad@"}},
    null,
    {"Spec":{"Name":null,"TaskTemplate":{"ContainerSpec":null},"Mode":null}}
  ] and whatever follows the value)";
  body.replace(body.find("bad@"), 4, "bad\xff");  // a byte that is not UTF-8
  const std::vector<SwarmService> expected = {
      {.name = "web", .containerImage = "shop-web:1.25", .replicated = true, .replicas = 3},
      {.name = "agent", .containerImage = "agent@sha256:abc"},
      {.name = "plugin", .replicated = true},
      {.name = "bare", .containerImage = ""},
      {.name = "scaled", .containerImage = "i", .replicated = true, .replicas = 0},
      {.name = "big", .replicated = true, .replicas = std::numeric_limits<std::uint64_t>::max()},
      {.name = "nullcount", .replicated = true},
      {},
      {.name = "bad\xef\xbf\xbd"},
      {},
      {},
  };
  ExpectDecodedInAnyPieces(body, expected);
}

// Keys and strings of the read members in pieces: split at every byte boundary, or delivered in
// parts because they hold escapes; look-alike keys (prefixes, longer names, the same names deeper
// in skipped data) must not match.
TEST(ServiceListDecoderTest, MatchesKeysAndKeepsStringsSplitAnywhere) {
  const std::string body =
      R"([{"ID":"a\"b","Spec":{"Labels":{"Spec":{"Name":"no"},"Name":"no"},"NameX":"no",)"
      R"("Nam":"no","AKeyLongerThanSixteenBytes":"no","N\u0061me":"w\u00e9b\n",)"
      R"("Mode":{"Replicated":{"Replicas":2}},)"
      R"("TaskTemplate":{"ContainerSpec":{"Images":"no","Image":"img\"1"}}}},)"
      R"({"Spec":{"Name":"second","Spec":{"Name":"nested"}},"Spec":{"Mode":{"Global":{}}}}])";
  const std::vector<SwarmService> expected = {
      {.name = "w\xc3\xa9"
               "b\n",
       .containerImage = "img\"1",
       .replicated = true,
       .replicas = 2},
      {.name = "second"},
  };
  for (std::size_t split = 0; split <= body.size(); ++split) {
    SCOPED_TRACE(split);
    ServiceListDecoder decoder;
    ASSERT_TRUE(decoder.Write(std::string_view(body).substr(0, split)));
    ASSERT_TRUE(decoder.Write(std::string_view(body).substr(split)));
    auto services = decoder.Finish();
    ASSERT_TRUE(services) << services.error().message();
    EXPECT_EQ(*services, expected);
  }
  ExpectDecodedInAnyPieces(body, expected);
}

// Skipped data is counted out by depth alone: deep nesting holding the read members' names
// neither matches nor loses the place of the members after it.
TEST(ServiceListDecoderTest, SkipsDeepNesting) {
  std::string body = R"([{"Spec":{"Labels":)";
  for (int i = 0; i < 600; ++i) body += R"([{"Name":"no","Mode":)";
  body += "null";
  for (int i = 0; i < 600; ++i) body += "}]";
  body += R"(,"Name":"deep","Mode":{"Replicated":{"Replicas":1}}}}])";
  const std::vector<SwarmService> expected = {{.name = "deep", .replicated = true, .replicas = 1}};
  ExpectDecodedInAnyPieces(body, expected);
}

TEST(ServiceListDecoderTest, EmptyLists) {
  for (const char* body : {"null", "[]", " [ ]\n", "[] [1]"}) {
    SCOPED_TRACE(body);
    auto services = Decode(body, 1);
    ASSERT_TRUE(services) << services.error().message();
    EXPECT_TRUE(services->empty());
  }
}

TEST(ServiceListDecoderTest, RefusesBodiesThatAreNotServiceLists) {
  const std::string replicas = "into field Spec.Mode.Replicated.Replicas of type uint64";
  const auto with_replicas = [](const char* value) {
    return std::string(R"([{"Spec":{"Mode":{"Replicated":{"Replicas":)") + value + "}}}}]";
  };
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"", "EOF"},
      {" \n", "EOF"},
      {"[{\"Spec\":", "unexpected EOF"},
      {"{}", "json: cannot unmarshal object into service list of type array"},
      {"\"x\"", "json: cannot unmarshal string into service list of type array"},
      {"5", "json: cannot unmarshal number into service list of type array"},
      {"[1]", "json: cannot unmarshal number into service of type object"},
      {"[[]]", "json: cannot unmarshal array into service of type object"},
      {with_replicas("-1"), "json: cannot unmarshal number -1 " + replicas},
      {with_replicas("1.5"), "json: cannot unmarshal number 1.5 " + replicas},
      {with_replicas("1e2"), "json: cannot unmarshal number 1e2 " + replicas},
      {with_replicas("18446744073709551616"),
       "json: cannot unmarshal number 18446744073709551616 " + replicas},
      {with_replicas("\"3\""), "json: cannot unmarshal string " + replicas},
      {R"([{"Spec":{"Name":5}}])",
       "json: cannot unmarshal number into field Spec.Name of type string"},
      {R"([{"Spec":"x"}])", "json: cannot unmarshal string into field Spec of type object"},
      {R"([{"Spec":{"TaskTemplate":{"ContainerSpec":{"Image":true}}}}])",
       "json: cannot unmarshal bool into field Spec.TaskTemplate.ContainerSpec.Image of type "
       "string"},
      {R"([{"Spec":{"TaskTemplate":{"ContainerSpec":[]}}}])",
       "json: cannot unmarshal array into field Spec.TaskTemplate.ContainerSpec of type object"},
      {R"([{"Spec":{"Mode":{"Replicated":7}}}])",
       "json: cannot unmarshal number into field Spec.Mode.Replicated of type object"},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : kPieces) {
      SCOPED_TRACE(c.body + " / " + std::to_string(piece));
      auto services = Decode(c.body, piece);
      ASSERT_FALSE(services);
      EXPECT_EQ(services.error().message(), c.error);
    }
  }
  auto syntax = Decode("[}", 1);
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(syntax.error().message().starts_with("json: ")) << syntax.error().message();
}

// Where the tests decode the stretches after a cut: here, on threads of their own (started at
// once, or after a pause so that the decoding goes on ahead of them).
class Offloads {
 public:
  ~Offloads() {
    for (std::thread& thread : threads_) thread.join();
  }

  ServiceListDecoder::Offload Here() {
    return {[] { return true; }, [](const std::function<void()>&) { return false; }};
  }
  ServiceListDecoder::Offload Threads(std::chrono::microseconds pause) {
    return {[] { return true; },
            [this, pause](const std::function<void()>& task) {
              std::lock_guard lock(mu_);
              threads_.emplace_back([task, pause] {
                std::this_thread::sleep_for(pause);
                task();
              });
              return true;
            }};
  }
  std::vector<ServiceListDecoder::Offload> All() {
    return {Here(), Threads(std::chrono::microseconds(0)), Threads(std::chrono::microseconds(300))};
  }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

void ExpectSameOutcome(const Result<std::vector<SwarmService>>& got,
                       const Result<std::vector<SwarmService>>& want) {
  ASSERT_EQ(got.has_value(), want.has_value())
      << (got ? want.error().message() : got.error().message());
  if (got) {
    EXPECT_EQ(*got, *want);
  } else {
    EXPECT_EQ(got.error().message(), want.error().message());
  }
}

// A service as the engine writes it (its ID first), with arrays of objects that also begin with
// an ID, so that the bytes between two services recur inside one.
std::string Service(int i, std::string_view replicas = "") {
  const std::string n = std::to_string(i);
  return R"({"ID":"id)" + n + R"(","Spec":{"Name":"svc-)" + n +
         R"(","Labels":{"com.docker.stack.namespace":"shop"},"TaskTemplate":{"ContainerSpec":)"
         R"({"Image":"img:)" +
         n +
         R"("},"Networks":[{"ID":"n1"},{"ID":"n2","Aliases":["a"]}]},"Mode":{"Replicated":)"
         R"({"Replicas":)" +
         (replicas.empty() ? n : std::string(replicas)) +
         R"(}}},"Endpoint":{"VirtualIPs":[{"ID":"v"},{"ID":"w"}]}})";
}

std::string List(int count, int odd = -1, std::string_view replicas = "") {
  std::string body = "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) body += ',';
    body += i == odd ? Service(i, replicas) : Service(i);
  }
  return body + "]\n";
}

// Cut into stretches handed to other threads, any body decodes to what decoding it in one piece
// gives: the same services, or the same error at the same offset; cuts that fall inside a
// service are undone.
TEST(ServiceListDecoderTest, DecodesCutListsAsInOnePiece) {
  std::string after_end = List(30);
  for (int i = 0; i < 20; ++i) after_end += Service(99) + ",";
  std::string string_element = List(30);
  string_element.insert(string_element.find(R"(,{"ID":"id20")"), R"(,"x},{"ID":"y")");
  std::string syntax = List(30);
  syntax.replace(syntax.find(R"("id25")"), 1, "'");
  std::string only_inner = "[{\"Spec\":{\"Name\":\"a\"},\"Tasks\":[";
  for (int i = 0; i < 200; ++i) only_inner += R"({"ID":"t"},)";
  only_inner += R"({"ID":"t"}]},{"Spec":{"Name":"b"}}])";
  const std::string huge =
      R"({"ID":"big","Spec":{"Name":"big","Labels":{"l":")" + std::string(5000, 'x') + R"("}}})";
  const std::string bodies[] = {
      List(40),
      List(40, 33, "-1"),
      List(40, 3, "1.5"),
      List(40, 39, "\"3\""),
      syntax,
      string_element,
      after_end,
      only_inner,
      "{\"a\":" + List(30) + "}",
      "[" + Service(0) + "," + Service(1) + "," + huge + "," + List(30).substr(1),
      List(30).substr(0, 2000),
      "[" + Service(0) + ",null," + Service(1) + ",  " + Service(2) + "," + List(30).substr(1),
  };
  Offloads offloads;
  for (const std::string& body : bodies) {
    ServiceListDecoder whole(0);
    const auto want = Decode(whole, body, body.size());
    for (std::size_t stretch : {64, 700, 3000}) {
      for (std::size_t piece : {13, 200, 5000}) {
        for (auto& offload : offloads.All()) {
          SCOPED_TRACE(body.substr(0, 40) + " / " + std::to_string(stretch) + " / " +
                       std::to_string(piece));
          ServiceListDecoder decoder(stretch, offload);
          ExpectSameOutcome(Decode(decoder, body, piece), want);
        }
      }
    }
  }
}

// A body that breaks off anywhere: what was held back for a helper is decoded on Flush, which
// then tells what decoding in one piece would have told by then; the end gives the same error.
TEST(ServiceListDecoderTest, FlushesWhatWasHeldBackWhereverTheBodyBreaksOff) {
  const std::string body = List(6, 4, "-2");
  Offloads offloads;
  for (std::size_t size = 0; size <= body.size(); ++size) {
    const std::string_view part = std::string_view(body).substr(0, size);
    ServiceListDecoder whole(0);
    const auto whole_fed = whole.Write(part);
    for (auto& offload : offloads.All()) {
      SCOPED_TRACE(size);
      ServiceListDecoder decoder(64, offload);
      Result<void> fed;
      for (std::size_t at = 0; at < size && fed; at += 40) fed = decoder.Write(part.substr(at, 40));
      if (fed) fed = decoder.Flush();
      ASSERT_EQ(fed.has_value(), whole_fed.has_value());
      if (!fed) {
        EXPECT_EQ(fed.error().message(), whole_fed.error().message());
        continue;
      }
      EXPECT_EQ(decoder.Done(), whole.Done());
      ServiceListDecoder again(0);
      (void)again.Write(part);
      ExpectSameOutcome(decoder.Finish(), again.Finish());
    }
  }
}

}  // namespace
}  // namespace brannock::metrics
