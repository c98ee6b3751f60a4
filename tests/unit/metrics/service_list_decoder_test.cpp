#include "internal/metrics/service_list_decoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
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

// A \u escape of a lone surrogate, in a read string or in skipped data, stands for U+FFFD as the
// engine's own clients read it: the list is not refused. A pair stays one character; a backslash
// escaped before a "u" starts no escape. Split at every byte, since an escape may arrive in two
// pieces.
TEST(ServiceListDecoderTest, ReadsALoneSurrogateAsTheReplacementCharacter) {
  const std::string body = R"([{"Spec":{"Name":"a\ud800b","Labels":{"x":"\udc00"}}},)"
                           R"({"Spec":{"Name":"\ud83d\ude00\\ud800\ud800\ud83d\ude00"}},)"
                           R"({"Spec":{"Name":"\ud800\u0041\udbff"}}])";
  const std::vector<SwarmService> expected = {
      {.name = "a\xef\xbf\xbd"
               "b"},
      {.name = "\xf0\x9f\x98\x80\\ud800\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {.name = "\xef\xbf\xbd"
               "A\xef\xbf\xbd"},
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
  // An escape cut off by the end of the body is still the body's fault.
  EXPECT_EQ(Decode(R"([{"Spec":{"Name":"\ud8)", 3).error().message(), "unexpected EOF");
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

// A string of the wrong type that holds a syntax fault: the fault is found first, wherever the
// pieces of the body end (the string is complete before its type is checked).
TEST(ServiceListDecoderTest, AFaultInsideAStringOfTheWrongTypeComesFirstInAnyPieces) {
  const std::string body = R"([{"Spec":{"Mode":"abc\qdef"}}])";
  const auto whole = Decode(body, body.size());
  ASSERT_FALSE(whole);
  EXPECT_TRUE(whole.error().message().starts_with("json: ")) << whole.error().message();
  EXPECT_FALSE(whole.error().message().starts_with("json: cannot unmarshal"));
  for (std::size_t split = 0; split <= body.size(); ++split) {
    SCOPED_TRACE(split);
    ServiceListDecoder decoder;
    auto fed = decoder.Write(std::string_view(body).substr(0, split));
    if (fed) fed = decoder.Write(std::string_view(body).substr(split));
    const auto got = fed ? decoder.Finish() : std::unexpected(fed.error());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), whole.error().message());
  }
}

// The decoder serves any list of engine objects: another schema, with a number member kept, a
// member whose object is also read, and an element that is not an object.
struct Node {
  std::string id;
  std::string state;
  std::uint64_t version = 0;
  friend bool operator==(const Node&, const Node&) = default;
};

void ApplyNode(Node& node, std::uint16_t tag, ListValue& value) {
  switch (tag) {
    case 0:
      node.id = std::move(value.text);
      break;
    case 2:
      node.state = std::move(value.text);
      break;
    case 4:
      node.version = value.number;
      break;
    default:
      break;
  }
}

constexpr ListMember kNodeMembers[] = {{"ID", JsonKind::kString, {}, 0},
                                       {"Status", JsonKind::kObject, {}, 1},
                                       {"Status.State", JsonKind::kString, {}, 2},
                                       {"Version", JsonKind::kObject, {}, 3},
                                       {"Version.Index", JsonKind::kUint64, {}, 4}};
static_assert(TagsFollowRows(kNodeMembers));
constexpr ListSchema kNodes{.list = "node list", .element = "node", .members = kNodeMembers};

TEST(ListDecoderTest, DecodesAnyKindOfEngineObject) {
  const std::string body =
      R"([{"ID":"n1","Version":{"Index":42},"Status":{"State":"ready","Addr":"x"}},)"
      R"({"ID":"n2","Spec":{"ID":"no"},"Status":{"State":"down"}}])";
  for (std::size_t piece : kPieces) {
    ListDecoder<Node> decoder(kNodes, &ApplyNode);
    Result<void> fed;
    for (std::size_t at = 0; at < body.size() && fed; at += piece) {
      fed = decoder.Write(std::string_view(body).substr(at, piece));
    }
    ASSERT_TRUE(fed) << fed.error().message();
    const auto nodes = decoder.Finish();
    ASSERT_TRUE(nodes) << nodes.error().message();
    EXPECT_EQ(*nodes, (std::vector<Node>{{"n1", "ready", 42}, {"n2", "down", 0}}));
  }
  ListDecoder<Node> refusing(kNodes, &ApplyNode);
  const auto fed = refusing.Write(R"([{"Status":{"State":1}}])");
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error().message(),
            "json: cannot unmarshal number into field Status.State of type string");
  ListDecoder<Node> not_a_list(kNodes, &ApplyNode);
  EXPECT_EQ(not_a_list.Write("{}").error().message(),
            "json: cannot unmarshal object into node list of type array");
}

// A schema selected from a table holds the members asked for and every object on their paths,
// in the table's order, and hands values over by tag: the same records as the whole table gives
// for the members selected.
TEST(ListDecoderTest, ASelectedSchemaReadsTheMembersAskedForAndTheirParents) {
  const std::uint16_t wanted[] = {4, 0};
  const SelectedSchema selected("node list", "node", kNodeMembers, wanted);
  std::vector<std::string_view> paths;
  for (const ListMember& member : selected.schema().members) paths.push_back(member.path);
  EXPECT_EQ(paths, (std::vector<std::string_view>{"ID", "Version", "Version.Index"}));

  ListDecoder<Node> decoder(selected.schema(), &ApplyNode);
  ASSERT_TRUE(decoder.Write(R"([{"ID":"n1","Version":{"Index":7},"Status":{"State":1}}])"));
  const auto nodes = decoder.Finish();
  ASSERT_TRUE(nodes) << nodes.error().message();  // Status.State is not read, so not checked
  EXPECT_EQ(*nodes, (std::vector<Node>{{"n1", "", 7}}));
}

// What the collectors read, as Go decodes it into the engine's types: null clears a
// pointer (ServiceStatus, UpdateStatus, a mode), a time never set or unreadable is absent, and
// only the allow-listed labels are kept, by their exact keys (dots and all).
TEST(ServiceListDecoderTest, HealthSchemaReadsStatusUpdateModeTimesAndLabels) {
  const ServiceSchema schema(AllServiceFields(), {"com.docker.stack.namespace", "team", "gone"});
  const std::string body = R"([
    {"ID":"a","CreatedAt":"2026-12-15T19:30:32.5Z","UpdatedAt":"0001-01-01T00:00:00Z",
     "Spec":{"Name":"web","Labels":{"com.docker.stack.namespace":"shop","team":"pay",
                                    "com":{"docker":"x"},"other":"y","gone":null},
             "Mode":{"Replicated":{"Replicas":2}}},
     "ServiceStatus":{"RunningTasks":1,"DesiredTasks":2,"CompletedTasks":0},
     "UpdateStatus":{"State":"paused","StartedAt":"2026-12-15T19:30:39Z","Message":"failed"}},
    {"ID":"b","CreatedAt":"yesterday","Spec":{"Name":"job","Labels":null,
             "Mode":{"Global":{},"ReplicatedJob":{"MaxConcurrent":1}}},
     "ServiceStatus":null,"UpdateStatus":{"State":"completed"},
     "JobStatus":{"JobIteration":{"Index":4},"LastExecution":"2026-12-15T19:30:32Z"}},
    {"ID":"c","Spec":{"Name":"g","Labels":{"team":"ops"},"Mode":{"GlobalJob":{},"GlobalJob":null}},
     "ServiceStatus":{"RunningTasks":3},"UpdateStatus":null,"JobStatus":{"JobIteration":{}}}
  ])";
  std::vector<SwarmService> expected(3);
  expected[0] = {.name = "web", .replicated = true, .replicas = 2};
  expected[0].health = std::make_shared<ServiceHealth>(ServiceHealth{
      .id = "a",
      .createdAt = 1797363032.5,
      .tasks = ServiceTaskCounts{.running = 1, .desired = 2},
      .update = ServiceUpdate{.state = "paused", .message = "failed", .startedAt = 1797363039},
      .labels = {"shop", "pay"}});
  expected[1] = {.name = "job"};
  expected[1].health =
      std::make_shared<ServiceHealth>(ServiceHealth{.id = "b",
                                                    .mode = ServiceMode::kReplicatedJob,
                                                    .update = ServiceUpdate{.state = "completed"},
                                                    .maxConcurrent = 1,
                                                    .jobIteration = 4});
  expected[2] = {.name = "g"};
  expected[2].health =
      std::make_shared<ServiceHealth>(ServiceHealth{.id = "c",
                                                    .tasks = ServiceTaskCounts{.running = 3},
                                                    .jobIteration = 0,
                                                    .labels = {"", "ops"}});
  for (std::size_t piece : kPieces) {
    SCOPED_TRACE(piece);
    ServiceListDecoder decoder(schema);
    auto services = Decode(decoder, body, piece);
    ASSERT_TRUE(services) << services.error().message();
    EXPECT_EQ(*services, expected);
  }
  EXPECT_EQ(expected[0].Mode(), ServiceMode::kReplicated);
  EXPECT_EQ(expected[2].Mode(), ServiceMode::kUnknown);

  ServiceListDecoder decoder(schema);
  auto wrong = Decode(decoder, R"([{"Spec":{"Labels":{"team":5}}}])", 3);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "json: cannot unmarshal number into field Spec.Labels of type string");
}

}  // namespace
}  // namespace brannock::metrics
