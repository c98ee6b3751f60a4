#include "internal/metrics/task_node_decoders.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace brannock::metrics {
namespace {

constexpr std::size_t kPieces[] = {1, 7, std::numeric_limits<std::size_t>::max()};

std::string ReadSample(const std::string& name) {
  std::ifstream in(std::string(BRANNOCK_ENGINE_SAMPLES) + "/" + name);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Feeds `body` in pieces of `piece` bytes and finishes.
template <class Decoder>
auto Decode(std::string_view body, std::size_t piece) {
  Decoder decoder;
  for (std::size_t at = 0; at < body.size() && !decoder.Done(); at += piece) {
    if (auto fed = decoder.Write(body.substr(at, piece)); !fed) {
      return decltype(decoder.Finish())(std::unexpected(fed.error()));
    }
  }
  return decoder.Finish();
}

using States = std::vector<TaskCounts::State>;

// Tasks as the engine writes them (indented here for reading): the members read among the many
// that are not. Only tasks the orchestrator still wants count: desired running, ready (being
// restarted) or accepted, never shutdown.
TEST(TaskCountDecoderTest, CountsTheWantedTasksByServiceAndState) {
  const std::string body = R"([
    {"ID":"t1","Version":{"Index":86},"Labels":{},
     "Spec":{"ContainerSpec":{"Image":"no-such-image:1","Init":false},"ForceUpdate":0},
     "ServiceID":"s1","Slot":1,"NodeID":"n1",
     "Status":{"Timestamp":"2026-12-15T19:30:37Z","State":"rejected","Message":"preparing",
               "Err":"No such image: no-such-image:1","ContainerStatus":{"PID":0,"ExitCode":0}},
     "DesiredState":"shutdown"},
    {"ID":"t2","ServiceID":"s2","Status":{"State":"pending","Message":"pending task scheduling"},
     "DesiredState":"running","NodeID":null},
    {"ID":"t3","ServiceID":"s2","Status":{"State":"running"},"DesiredState":"running"},
    {"ID":"t4","ServiceID":"s2","Status":{"State":"pending"},"DesiredState":"running"},
    {"ID":"t5","ServiceID":"s1","Status":{"State":"rejected"},"DesiredState":"ready"},
    {"ID":"t6","ServiceID":"s3","Status":{"State":"assigned"},"DesiredState":"accepted"},
    {"ID":"t7","ServiceID":"s3","Status":{},"DesiredState":"running"},
    {"ID":"t8","Status":{"State":"running"},"DesiredState":"running"},
    null,
    {"ID":"t9","ServiceID":"s4","Status":{"State":"complete"},"DesiredState":"complete"}
  ])";
  for (std::size_t piece : kPieces) {
    SCOPED_TRACE(piece);
    auto counts = Decode<TaskCountDecoder>(body, piece);
    ASSERT_TRUE(counts) << counts.error().message();
    EXPECT_EQ(*counts->Of("s1"), (States{{"rejected", 1}}));
    EXPECT_EQ(*counts->Of("s2"), (States{{"pending", 2}, {"running", 1}}));
    EXPECT_EQ(*counts->Of("s3"), (States{{"assigned", 1}}));
    EXPECT_EQ(counts->Of("s4"), nullptr);
    EXPECT_EQ(counts->Of(""), nullptr);
  }
  for (const char* empty : {"[]", "null"}) {
    auto counts = Decode<TaskCountDecoder>(empty, 1);
    ASSERT_TRUE(counts) << counts.error().message();
    EXPECT_EQ(*counts, TaskCounts{});
  }
  auto wrong = Decode<TaskCountDecoder>(R"([{"Status":{"State":3}}])", 2);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "json: cannot unmarshal number into field Status.State of type string");
}

// A real engine's task list: a one-node swarm whose services run, wait, fail and restart.
TEST(TaskCountDecoderTest, ARealEnginesTasks) {
  auto counts = Decode<TaskCountDecoder>(ReadSample("tasks.json"), 4096);
  ASSERT_TRUE(counts) << counts.error().message();
  const std::pair<const char*, States> expected[] = {
      {"tcdwa7foyqrr1wuxzx6qlg8i4", {{"running", 2}}},   // web
      {"ot5ypv8vo8abaeboafoi2ofso", {{"pending", 2}}},   // held, never placed
      {"d2qxh48ev3mi0cjxauedqj1pp", {{"rejected", 1}}},  // noimage, being restarted
      {"i08vib65rn0c4pdazalricjjk", {{"ready", 1}}},     // crashy, being restarted
      {"jlqqtan3f7nfxwjluy8gaqgjc", {{"running", 1}}},   // agent
      {"vgy10c0awjq4l7a0kno0yvsur", {{"running", 1}}},   // rb, rolled back
      {"wpdykmher09gfhgm8uk3tscno", {{"rejected", 1}}},  // upd, paused
  };
  for (const auto& [service, states] : expected) {
    ASSERT_NE(counts->Of(service), nullptr) << service;
    EXPECT_EQ(*counts->Of(service), states) << service;
  }
  EXPECT_EQ(counts->Of("84jn9o946v90jhxsr5i8qvfz0"), nullptr);  // migrate, complete
}

TEST(NodeListDecoderTest, KeepsDescriptionStateAndManagerStatus) {
  const std::string body = R"([
    {"ID":"n1","Version":{"Index":9},"Spec":{"Labels":{},"Role":"manager","Availability":"active"},
     "Description":{"Hostname":"vm","Platform":{"Architecture":"x86_64","OS":"linux"},
       "Resources":{"NanoCPUs":2000000000,"MemoryBytes":25275940864},
       "Engine":{"EngineVersion":"20.10.24+dfsg1","Plugins":[{"Type":"Log","Name":"gelf"}]},
       "TLSInfo":{"TrustRoot":"-----BEGIN CERTIFICATE-----\n"}},
     "Status":{"State":"ready","Addr":"127.0.0.1"},
     "ManagerStatus":{"Leader":true,"Reachability":"reachable","Addr":"127.0.0.1:2377"}},
    {"ID":"n2","Spec":{"Role":"worker","Availability":"drain"},"Status":{"State":"down"},
     "Description":{"Hostname":"w\u00e9","Resources":{"NanoCPUs":-1}}},
    {"ID":"n3","ManagerStatus":{"Reachability":"unreachable"}},
    {"ID":"n4","ManagerStatus":null}
  ])";
  const std::vector<SwarmNode> expected = {
      {.id = "n1",
       .hostname = "vm",
       .role = "manager",
       .availability = "active",
       .state = "ready",
       .engineVersion = "20.10.24+dfsg1",
       .os = "linux",
       .architecture = "x86_64",
       .nanoCPUs = 2'000'000'000,
       .memoryBytes = 25'275'940'864,
       .manager = SwarmManagerStatus{.reachability = "reachable", .leader = true}},
      {.id = "n2",
       .hostname = "w\xc3\xa9",
       .role = "worker",
       .availability = "drain",
       .state = "down",
       .nanoCPUs = -1},
      {.id = "n3", .manager = SwarmManagerStatus{.reachability = "unreachable"}},
      {.id = "n4"},
  };
  for (std::size_t piece : kPieces) {
    SCOPED_TRACE(piece);
    auto nodes = Decode<NodeListDecoder>(body, piece);
    ASSERT_TRUE(nodes) << nodes.error().message();
    EXPECT_EQ(*nodes, expected);
  }
}

// Go's type errors for the kinds the service list does not have: bool and int64.
TEST(NodeListDecoderTest, RefusesMembersOfTheWrongKind) {
  const std::string cpus = "into field Description.Resources.NanoCPUs of type int64";
  const auto with_cpus = [](const char* value) {
    return std::string(R"([{"Description":{"Resources":{"NanoCPUs":)") + value + "}}}]";
  };
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"([{"ManagerStatus":{"Leader":"yes"}}])",
       "json: cannot unmarshal string into field ManagerStatus.Leader of type bool"},
      {R"([{"ManagerStatus":{"Leader":1}}])",
       "json: cannot unmarshal number into field ManagerStatus.Leader of type bool"},
      {R"([{"Spec":{"Role":true}}])",
       "json: cannot unmarshal bool into field Spec.Role of type string"},
      {with_cpus("1.5"), "json: cannot unmarshal number 1.5 " + cpus},
      {with_cpus("9223372036854775808"), "json: cannot unmarshal number 9223372036854775808 " + cpus},
      {with_cpus("\"2\""), "json: cannot unmarshal string " + cpus},
      {"{}", "json: cannot unmarshal object into node list of type array"},
      {"[true]", "json: cannot unmarshal bool into node of type object"},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : kPieces) {
      SCOPED_TRACE(c.body + " / " + std::to_string(piece));
      auto nodes = Decode<NodeListDecoder>(c.body, piece);
      ASSERT_FALSE(nodes);
      EXPECT_EQ(nodes.error().message(), c.error);
    }
  }
  auto largest = Decode<NodeListDecoder>(with_cpus("9223372036854775807"), 3);
  ASSERT_TRUE(largest) << largest.error().message();
  EXPECT_EQ(largest->front().nanoCPUs, std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace brannock::metrics
