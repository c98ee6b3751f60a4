/*
 * Checks that TaskStream and NodeStream turn the engine's JSON lists into SwarmTask and SwarmNode
 * records, and that bad input gives the expected error text. Decode cuts a body into pieces,
 * writes them to a fresh stream, calls Finish and collects the records through a callback. Running
 * one body with every size in kPieces shows that the outcome does not depend on where the input
 * was cut. A task stream also takes a TaskSchema that picks the members to read.
 */
#include "internal/metrics/task_node_decoders.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace brannock::metrics {
namespace {

// One byte at a time puts a cut inside every longer token and escape, seven places the cuts
// differently, and the largest size_t hands the body over in one write: `at` goes from 0 straight
// to a value no body reaches, which ends the loop in Decode.
constexpr std::size_t kPieces[] = {1, 7, std::numeric_limits<std::size_t>::max()};

// A file that can't be opened gives an empty string and no error, so a caller has to check that
// something was decoded.
std::string ReadSample(const std::string& name) {
  std::ifstream in(std::string(BRANNOCK_ENGINE_SAMPLES) + "/" + name);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const TaskSchema kEveryTaskField(std::vector<TaskField>{
    TaskField::kServiceID, TaskField::kDesiredState, TaskField::kState});

// Feeds `body` in pieces of `piece` bytes to a stream of T and finishes: the records it handed
// over, or its error.
template <class T>
Result<std::vector<T>> Decode(std::string_view body, std::size_t piece) {
  // Declared before the decoder and so destroyed after it: `fold` writes into it by reference for
  // as long as the stream can hand over records.
  std::vector<T> records;
  auto fold = [&](T& record) { records.push_back(record); };
  auto stream = [&] {
    if constexpr (std::is_same_v<T, SwarmTask>) {
      return TaskStream(kEveryTaskField, fold);
    } else {
      return NodeStream(fold);
    }
  };
  auto decoder = stream();
  for (std::size_t at = 0; at < body.size() && !decoder.Done(); at += piece) {
    if (auto fed = decoder.Write(body.substr(at, piece)); !fed) {
      return std::unexpected(fed.error());
    }
  }
  if (auto finished = decoder.Finish(); !finished) return std::unexpected(finished.error());
  return records;
}

// Tasks as the engine writes them (indented here for reading): the members read among the many
// that are not, each task handed over whole, a null one as an empty task.
TEST(TaskStreamTest, HandsOverEachTaskWithTheMembersRead) {
  const std::string body = R"([
    {"ID":"t1","Version":{"Index":86},"Labels":{},
     "Spec":{"ContainerSpec":{"Image":"no-such-image:1","Init":false},"ForceUpdate":0},
     "ServiceID":"s1","Slot":1,"NodeID":"n1",
     "Status":{"Timestamp":"2026-12-15T19:30:37Z","State":"rejected","Message":"preparing",
               "Err":"No such image: no-such-image:1","ContainerStatus":{"PID":0,"ExitCode":0}},
     "DesiredState":"shutdown"},
    {"ID":"t2","ServiceID":"s2","Status":{"State":"pending","Message":"pending task scheduling"},
     "DesiredState":"running","NodeID":null},
    {"ID":"t7","ServiceID":"s3","Status":{},"DesiredState":"running"},
    null,
    {"ID":"t8","Status":null,"DesiredState":"running"}
  ])";
  // Members are in the order serviceID, desiredState, state. t7 has an empty Status and t8 a null
  // one, and both leave the state empty; t8 also has no ServiceID. The fourth entry is the null
  // element, which still takes its place in the list.
  const std::vector<SwarmTask> expected = {{"s1", "shutdown", "rejected"},
                                           {"s2", "running", "pending"},
                                           {"s3", "running", ""},
                                           {},
                                           {"", "running", ""}};
  for (std::size_t piece : kPieces) {
    SCOPED_TRACE(piece);
    auto tasks = Decode<SwarmTask>(body, piece);
    ASSERT_TRUE(tasks) << tasks.error().message();
    EXPECT_EQ(*tasks, expected);
  }
  for (const char* empty : {"[]", "null"}) {
    auto tasks = Decode<SwarmTask>(empty, 1);
    ASSERT_TRUE(tasks) << tasks.error().message();
    EXPECT_TRUE(tasks->empty());
  }
  // The error names the member by its dotted path from the task. A number bound for a string is
  // not quoted in the message, unlike one bound for an int64 in the node tests below.
  auto wrong = Decode<SwarmTask>(R"([{"Status":{"State":3}}])", 2);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "json: cannot unmarshal number into field Status.State of type string");
}

// Only the members the schema names are read: a member left out is neither kept nor checked.
TEST(TaskStreamTest, ReadsOnlyTheFieldsItsSchemaNames) {
  // The input below holds State as the number 3, which the full schema refuses in the test above.
  // Here it passes, and the ServiceID `s1` stays out of the record.
  const TaskSchema desired_only(std::vector<TaskField>{TaskField::kDesiredState});
  std::vector<SwarmTask> tasks;
  TaskStream stream(desired_only, [&](SwarmTask& task) { tasks.push_back(task); });
  ASSERT_TRUE(
      stream.Write(R"([{"ServiceID":"s1","Status":{"State":3},"DesiredState":"running"}])"));
  ASSERT_TRUE(stream.Finish());
  EXPECT_EQ(tasks, (std::vector<SwarmTask>{{"", "running", ""}}));
}

// A real engine's task list: a one-node swarm whose services run, wait, fail and restart.
TEST(TaskStreamTest, ARealEnginesTasks) {
  auto tasks = Decode<SwarmTask>(ReadSample("tasks.json"), 4096);
  ASSERT_TRUE(tasks) << tasks.error().message();
  // An empty list would otherwise pass, since the loop below would check nothing.
  ASSERT_FALSE(tasks->empty());
  for (const SwarmTask& task : *tasks) {
    EXPECT_FALSE(task.serviceID.empty());
    EXPECT_FALSE(task.desiredState.empty());
    EXPECT_FALSE(task.state.empty());
  }
}

TEST(NodeStreamTest, KeepsDescriptionStateAndManagerStatus) {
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
  // Fields left out here must hold their defaults. n3 has a ManagerStatus without Leader, so only
  // reachability is set; n4's null ManagerStatus counts as an absent one. The escaped e-acute in
  // n2 becomes the UTF-8 bytes c3 a9, the memory size is past 32 bits, and a count of -1 is kept.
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
    auto nodes = Decode<SwarmNode>(body, piece);
    ASSERT_TRUE(nodes) << nodes.error().message();
    EXPECT_EQ(*nodes, expected);
  }
}

// Go's type errors for the kinds the service list does not have: bool and int64.
TEST(NodeStreamTest, RefusesMembersOfTheWrongKind) {
  const std::string cpus = "into field Description.Resources.NanoCPUs of type int64";
  // Puts the value in as raw JSON, so 1.5 is a number while "2" with its quotes is a string. The
  // three braces close Resources, Description and the node.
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
      {with_cpus("9223372036854775808"),
       "json: cannot unmarshal number 9223372036854775808 " + cpus},
      {with_cpus("\"2\""), "json: cannot unmarshal string " + cpus},
      {"{}", "json: cannot unmarshal object into node list of type array"},
      {"[true]", "json: cannot unmarshal bool into node of type object"},
  };
  for (const auto& c : cases) {
    // A number refused for int64 is quoted in the error, so its digits must be gathered across
    // writes: 9223372036854775808 arrives one byte at a time in the first round and must still
    // come out whole.
    for (std::size_t piece : kPieces) {
      SCOPED_TRACE(c.body + " / " + std::to_string(piece));
      auto nodes = Decode<SwarmNode>(c.body, piece);
      ASSERT_FALSE(nodes);
      EXPECT_EQ(nodes.error().message(), c.error);
    }
  }
  // This is 2^63 - 1, the largest int64 and one below the number refused above. It must decode
  // exactly; a route through double would round it up to 2^63.
  auto largest = Decode<SwarmNode>(with_cpus("9223372036854775807"), 3);
  ASSERT_TRUE(largest) << largest.error().message();
  EXPECT_EQ(largest->front().nanoCPUs, std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace brannock::metrics
