/*
 * Tests the registry from outside: collectors with prepared samples are registered, a gather is
 * run, and the resulting families and error text are compared. Families are mostly compared as the
 * text that Render makes of them, so order, labels and values are checked in one string. Several
 * tests take the expectation from another run instead of a literal: constant samples are held
 * against the same samples put as Metrics, and later gathers against the first gather of a fresh
 * registry. The last test covers registration alone and the state that a refusal leaves behind.
 */
#include "pkg/prom/registry.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pkg/prom/go_text.h"
#include "test_support.h"

namespace brannock::prom {
namespace {

using Collected = std::vector<std::vector<Metric>>;  // the samples of each collector, in order

// One line per sample: name{k=v,...} value, families and samples in gathered order.
std::string Render(const std::vector<MetricFamily>& families) {
  std::string out;
  for (const MetricFamily& f : families) {
    for (const SampleRef s : f.samples) {
      out += f.name + "{";
      for (std::size_t i = 0; i < s.size(); ++i) {
        out += (i > 0 ? "," : "");
        out += s.label_name(i);
        out += "=";
        // Names and values go in raw, without quotes or escapes. The text serves for comparing,
        // and a value with a comma or a newline in it would make it ambiguous to read back.
        out += s.label_value(i);
      }
      out += "} ";
      AppendGoFloat(out, s.value());
      out += "\n";
    }
  }
  return out;
}

// Gathers once from a new registry that holds one FixedCollector for each inner list, in the order
// given, so nothing kept from an earlier gather can play a part. The empty descriptor list leaves
// the collectors unchecked at registration, which is what lets two of them bring samples of the
// same name or with clashing help. With via_const the samples go into the sink's constant tables.
GatherResult GatherAll(const Collected& collected, bool via_const = false) {
  Registry registry;
  for (const auto& metrics : collected) {
    // Not a fatal assertion, because that returns without a value, which a function with a result
    // cannot do.
    EXPECT_TRUE(registry
                    .Register(std::make_shared<FixedCollector>(
                        metrics, std::vector<std::shared_ptr<const Desc>>{}, via_const))
                    .has_value());
  }
  return GatherOnce(registry);
}

// Three orders are checked at once, on input that arrives unsorted: labels by name, samples by
// label count and then by label values, families by name.
TEST(RegistryGatherTest, SortsLabelsSamplesAndFamilies) {
  const auto info =
      MakeDesc("swarm_service_info", "Information about each service", {"service_name", "image"});
  const auto replicas = MakeDesc("swarm_service_desired_replicas",
                                 "Number of replicas requested for this service", {"service_name"});
  const auto build = MakeDesc("exporter_build_info", "exporter build info",
                              {"version", "revision", "branch", "goversion"});
  const auto mixed = MakeDesc("mixed", "labels vary");
  const GatherResult result = GatherAll({
      {
          Gauge(info, {{"service_name", "web"}, {"image", "shop:2"}}, 1),
          Gauge(replicas, {{"service_name", "b"}}, 1),
          Gauge(info, {{"service_name", "db"}, {"image", "alpha:1"}}, 1),
          Gauge(info, {{"service_name", "api"}, {"image", "shop:1"}}, 1),
          Gauge(replicas, {{"service_name", "a"}}, 3),
          Gauge(replicas, {{"service_name", "B"}}, 0),
          Gauge(replicas, {{"service_name", "\xc3\xa9"}}, 2),
      },
      {
          Gauge(mixed, {{"a", "1"}, {"b", "2"}}, 1),
          Gauge(mixed, {{"z", "9"}}, 2),
          Gauge(mixed, {{"a", "1"}, {"b", "10"}}, 3),
          Gauge(mixed, {}, 4),
          Gauge(mixed, {{"b", "0"}, {"a", "0"}}, 5),
      },
      {Gauge(build, {{"version", "1.0.0"}, {"revision", ""}, {"branch", ""}, {"goversion", "g"}},
             1)},
  });
  ASSERT_FALSE(result.error) << result.error->message();
  // Values compare as bytes: 10 comes before 2, B before a, and the value with bytes from 0x80 up
  // comes last. Image sorts before service_name and so decides first, which puts db with alpha:1
  // ahead of api with shop:1. In mixed, the samples with no label and with one label precede the
  // pairs, although z is greater than a.
  EXPECT_EQ(Render(result.families),
            "exporter_build_info{branch=,goversion=g,revision=,version=1.0.0} 1\n"
            "mixed{} 4\n"
            "mixed{z=9} 2\n"
            "mixed{a=0,b=0} 5\n"
            "mixed{a=1,b=10} 3\n"
            "mixed{a=1,b=2} 1\n"
            "swarm_service_desired_replicas{service_name=B} 0\n"
            "swarm_service_desired_replicas{service_name=a} 3\n"
            "swarm_service_desired_replicas{service_name=b} 1\n"
            "swarm_service_desired_replicas{service_name=\xc3\xa9} 2\n"
            "swarm_service_info{image=alpha:1,service_name=db} 1\n"
            "swarm_service_info{image=shop:1,service_name=api} 1\n"
            "swarm_service_info{image=shop:2,service_name=web} 1\n");
  // The collector registered last supplies the first family, as the name decides and not the
  // registration.
  EXPECT_EQ(result.families[0].help, "exporter build info");
  EXPECT_EQ(result.families[0].type, MetricType::kGauge);
}

TEST(RegistryGatherTest, NothingRegisteredOrCollectedGathersNothing) {
  Registry registry;
  GatherResult result = GatherOnce(registry);
  EXPECT_FALSE(result.error);
  EXPECT_TRUE(result.families.empty());

  // A collector with neither descriptors nor samples is accepted, and a gather with it yields no
  // family and no error.
  ASSERT_TRUE(registry.Register(std::make_shared<FixedCollector>(std::vector<Metric>{})));
  result = GatherOnce(registry);
  EXPECT_FALSE(result.error);
  EXPECT_TRUE(result.families.empty());
}

// The first sample of a name founds its family with that sample's help and type; a later one that
// disagrees is refused while the family stays. Each row breaks one rule, so the error is a single
// message without the counting header of joined errors.
TEST(RegistryGatherTest, RefusesInconsistentSamplesWithTheirErrors) {
  const auto m = MakeDesc("m", "first");
  const auto m_other_help = MakeDesc("m", "second");
  const auto ok = MakeDesc("ok", "fine", {"x"});
  struct Case {
    const char* name;
    Collected collected;
    std::string error;
    std::string kept;  // Render() of what survives
  };
  // The messages show the labels after sorting: the row with b, a, b prints a=2, b=1, b=3, so
  // equal names stand next to each other. In the duplicate row the value plays no part: NaN is
  // refused because 1 came first under the same labels.
  const Case cases[] = {
      {"help differs from the family founded by an earlier collector",
       {{Gauge(m, {}, 1)}, {Gauge(m_other_help, {}, 2)}},
       R"(collected metric m gauge:<value:2 >  has help "second" but should have "first")",
       "m{} 1\n"},
      {"gauge family",
       {{Gauge(m, {{"a", "1"}}, 1), Gauge(m, {}, 1e6, MetricType::kCounter)}},
       "collected metric m counter:<value:1e+06 >  should be a Gauge",
       "m{a=1} 1\n"},
      {"counter family",
       {{Gauge(m, {}, 1, MetricType::kCounter), Gauge(m, {{"a", "1"}}, 0.5, MetricType::kUntyped)}},
       R"(collected metric m label:<name:"a" value:"1" > untyped:<value:0.5 >  should be a Counter)",
       "m{} 1\n"},
      {"untyped family",
       {{Gauge(m, {}, 1, MetricType::kUntyped), Gauge(m, {{"a", "1"}}, 2)}},
       R"(collected metric m label:<name:"a" value:"1" > gauge:<value:2 >  should be Untyped)",
       "m{} 1\n"},
      {"repeated label name",
       {{Gauge(m, {{"b", "1"}, {"a", "2"}, {"b", "3"}}, 1)}},
       R"(collected metric "m" { label:<name:"a" value:"2" > label:<name:"b" value:"1" > )"
       R"(label:<name:"b" value:"3" > gauge:<value:1 > } has two or more labels with the same )"
       "name: b",
       ""},
      {"label name with a dash",
       {{Gauge(m, {{"bad-name", "x"}}, 1)}},
       R"(collected metric "m" { label:<name:"bad-name" value:"x" > gauge:<value:1 > } has a )"
       "label with an invalid name: bad-name",
       ""},
      {"reserved label name",
       {{Gauge(m, {{"__name__", "x"}}, 1)}},
       R"(collected metric "m" { label:<name:"__name__" value:"x" > gauge:<value:1 > } has a )"
       "label with an invalid name: __name__",
       ""},
      {"empty label name",
       {{Gauge(m, {{"", "x"}}, -1)}},
       R"(collected metric "m" { label:<name:"" value:"x" > gauge:<value:-1 > } has a label )"
       "with an invalid name: ",
       ""},
      {"label value not UTF-8",
       {{Gauge(m, {{"a", "caf\xc3\xa9\xff\n"}}, 1)}},
       R"(collected metric "m" { label:<name:"a" value:"caf\303\251\377\n" > gauge:<value:1 > })"
       R"( has a label named "a" whose value is not utf8: "café\xff\n")",
       ""},
      {"same name and labels twice, labels in another order",
       {{Gauge(ok, {{"x", "1"}}, 1), Gauge(m, {{"b", "2"}, {"a", "1"}}, 1)},
        {Gauge(m, {{"a", "1"}, {"b", "2"}}, std::numeric_limits<double>::quiet_NaN())}},
       R"(collected metric "m" { label:<name:"a" value:"1" > label:<name:"b" value:"2" > )"
       R"(gauge:<value:nan > } was collected before with the same name and label values)",
       "m{a=1,b=2} 1\nok{x=1} 1\n"},
      {"a summary carries no value in this model",
       {{Gauge(m, {{"a", "1"}}, 1, MetricType::kSummary)}},
       R"(empty metric collected: label:<name:"a" value:"1" > )",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GatherResult result = GatherAll(c.collected);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->message(), c.error);
    // An error does not empty the result: the samples that passed come back beside it.
    EXPECT_EQ(Render(result.families), c.kept);
  }
}

TEST(RegistryGatherTest, SameLabelsInOtherFamiliesAreNoDuplicates) {
  // Two descriptors feed the family a, so families are joined by name. The label value 1 occurs
  // three times, yet family, label name and value taken together are different each time.
  const GatherResult result = GatherAll({{
      Gauge(MakeDesc("a", "h"), {{"x", "1"}}, 1),
      Gauge(MakeDesc("b", "h"), {{"x", "1"}}, 2),
      Gauge(MakeDesc("a", "h"), {{"y", "1"}}, 3),
  }});
  EXPECT_FALSE(result.error);
  EXPECT_EQ(Render(result.families), "a{x=1} 1\na{y=1} 3\nb{x=1} 2\n");
}

TEST(RegistryGatherTest, JoinsErrorsInArrivalOrderAndDropsEmptyFamilies) {
  // The refused first sample still founds the family, so the second is checked against its help.
  const GatherResult result = GatherAll({
      {Gauge(MakeDesc("m", "one"), {{"bad-name", "x"}}, 1)},
      {Gauge(MakeDesc("m", "two"), {}, 2), Gauge(MakeDesc("fine", "h"), {}, 3)},
  });
  ASSERT_TRUE(result.error);
  // With two or more errors the text opens with their number and gives each a starred line; a
  // single error stands bare, as in the table of refused samples above.
  EXPECT_EQ(result.error->message(),
            "2 error(s) occurred:\n"
            R"(* collected metric "m" { label:<name:"bad-name" value:"x" > gauge:<value:1 > } )"
            "has a label with an invalid name: bad-name\n"
            R"(* collected metric m gauge:<value:2 >  has help "two" but should have "one")");
  // Both samples of m were refused, so the family that the first one founded has nothing left and
  // is dropped.
  EXPECT_EQ(Render(result.families), "fine{} 3\n");
}

// Constant samples put straight into the sink's tables gather exactly as the same samples put as
// Metrics: order, families, and the errors with their arrival order, whether a table makes its
// family alone or shares it with Metrics or other tables.
TEST(RegistryGatherTest, ConstSamplesGatherAsTheirMetricsWould) {
  const auto info = MakeDesc("info", "h", {"service_name", "image"});
  const auto count = MakeDesc("count", "h", {"service_name"});
  // Three descriptors share the name count: other_help clashes in its help text, while bare
  // differs just in having no label and can join the family.
  const auto other_help = MakeDesc("count", "other", {"service_name"});
  const auto bare = MakeDesc("count", "h");
  const auto bad_name = MakeDesc("bad", "h", {"bad-name"});
  const auto repeated = MakeDesc("rep", "h", {"b", "a", "b"});
  struct Case {
    const char* name;
    Collected collected;
  };
  const Case cases[] = {
      {"tables alone, label names out of order, a duplicate",
       {{Gauge(info, {{"service_name", "web"}, {"image", "shop:2"}}, 1),
         Gauge(count, {{"service_name", "web"}}, 3),
         Gauge(info, {{"service_name", "db"}, {"image", "alpha:1"}}, 1),
         Gauge(count, {{"service_name", "db"}}, 1),
         Gauge(info, {{"service_name", "web"}, {"image", "shop:2"}}, 2)}}},
      {"a table sharing its family with Metrics, duplicates across them",
       {{Gauge(count, {{"service_name", "b"}}, 1), Gauge(bare, {}, 2)},
        {Gauge(count, {{"service_name", "a"}}, 3), Gauge(bare, {}, 4),
         Gauge(count, {{"service_name", "b"}}, 5)}}},
      {"two tables of one name with other help, errors in arrival order",
       {{Gauge(other_help, {{"service_name", "x"}}, 1), Gauge(count, {{"service_name", "y"}}, 2)},
        {Gauge(info, {{"service_name", "z"}, {"image", "i"}}, 1),
         Gauge(info, {{"service_name", "z"}, {"image", "i"}}, 2),
         Gauge(other_help, {{"service_name", "w"}}, 3)}}},
      {"one descriptor as gauge and counter",
       {{Gauge(count, {{"service_name", "a"}}, 1),
         Gauge(count, {{"service_name", "b"}}, 2, MetricType::kCounter)}}},
      {"label names the checks refuse",
       {{Gauge(bad_name, {{"bad-name", "x"}}, 1),
         Gauge(repeated, {{"b", "1"}, {"a", "2"}, {"b", "3"}}, 1),
         Gauge(count, {{"service_name", "ok"}}, 1)}}},
      {"a summary", {{Gauge(count, {{"service_name", "a"}}, 1, MetricType::kSummary)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each run has a registry of its own, so the Metrics run is an independent yardstick for the
    // tables.
    const GatherResult want = GatherAll(c.collected);
    const GatherResult got = GatherAll(c.collected, /*via_const=*/true);
    // Fatal, because the next lines read both errors once want has one.
    ASSERT_EQ(got.error.has_value(), want.error.has_value());
    if (want.error) {
      EXPECT_EQ(got.error->message(), want.error->message());
    }
    EXPECT_EQ(Render(got.families), Render(want.families));
    // Render leaves out help and type, so they are compared apart. The sizes have to agree first,
    // because the loop indexes both vectors.
    ASSERT_EQ(got.families.size(), want.families.size());
    for (std::size_t i = 0; i < want.families.size(); ++i) {
      EXPECT_EQ(got.families[i].help, want.families[i].help);
      EXPECT_EQ(got.families[i].type, want.families[i].type);
    }
  }
  // The first case's table path at work, and what it makes.
  const GatherResult first = GatherAll(cases[0].collected, true);
  // The info sample for web arrives twice, with 1 and then with 2, and the first stays. Image
  // leads the labels although the descriptor names service_name first.
  EXPECT_EQ(Render(first.families),
            "count{service_name=db} 1\ncount{service_name=web} 3\n"
            "info{image=alpha:1,service_name=db} 1\ninfo{image=shop:2,service_name=web} 1\n");
}

// The gatherer orders a family by keys over the first label value past the prefix that all of
// them share, and finds duplicates among neighbours of that order. These values share long
// prefixes, differ only past the keys' reach, end where others go on (also with a NUL byte),
// carry bytes from 0x80 up, or repeat under other label names.
TEST(RegistryGatherTest, OrdersAndDeduplicatesValuesWithLongSharedPrefixes) {
  const auto m = MakeDesc("m", "h");
  const std::string base = "registry.example.com/team/app:1.2@sha256:";
  const std::string far = base + "0123456789abcdef0123456789";  // differs 26 bytes past base
  // In arrival order; each sample's value is its arrival number.
  const std::vector<std::vector<LabelPair>> arrivals = {
      {{"a", far + "9"}},
      {{"a", base}},
      {{"a", far + "1"}},
      {{"a", base + std::string(1, '\0')}},
      {{"a", base + "\xc3\xa9"}},
      {{"a", far + "1"}, {"b", "y"}},
      {{"b", far + "1"}},  // the value of 3 under another name: no duplicate
      {{"a", far + "1"}, {"b", "x"}},
      {{"a", far + "1"}},  // duplicate of 3, two arrivals later in its run
      {{"a", base + "z"}},
      {{"b", far + "1"}},  // duplicate of 7
      {{"a", base + "01234567X"}},
  };
  // Arrival numbers in output order. The bare base comes first, then base with a NUL byte. Number
  // 1 precedes 12 because after the shared 01234567 the digit 8 sorts below X. The two-label
  // samples 8 and 6 follow those with one label, and the duplicates 9 and 11 are absent.
  const int gathered[] = {2, 4, 3, 7, 1, 12, 10, 5, 8, 6};
  const std::string dup = "} was collected before with the same name and label values";
  // Samples 9 and 11 carry one label each, so both passes below collect them and one text serves
  // both.
  const std::string errors =
      "2 error(s) occurred:\n"
      R"(* collected metric "m" { label:<name:"a" value:")" +
      far + R"(1" > gauge:<value:9 > )" + dup + "\n" +
      R"(* collected metric "m" { label:<name:"b" value:")" + far + R"(1" > gauge:<value:11 > )" +
      dup;

  // Only one label each: the family is sorted by its key bytes first; mixed label counts are not.
  for (const bool mixed : {false, true}) {
    SCOPED_TRACE(mixed ? "mixed label counts" : "one label each");
    // Arrival numbers count from 1, hence the n - 1. The first pass leaves out 6 and 8, the
    // samples with two labels.
    auto kept = [&](int n) { return mixed || arrivals[n - 1].size() == 1; };
    std::vector<Metric> collected;
    for (int n = 1; n <= static_cast<int>(arrivals.size()); ++n) {
      // The value stays n even when earlier samples are skipped, so the numbers in the expected
      // errors hold for both passes.
      if (kept(n)) collected.push_back(Gauge(m, arrivals[n - 1], n));
    }
    // The expected family is filled straight from the list of arrival numbers, without a registry,
    // and goes through the same Render as the result.
    MetricFamily expected;
    expected.name = "m";
    for (const int n : gathered) {
      if (kept(n)) expected.samples.Add(arrivals[n - 1], n);
    }
    const GatherResult result = GatherAll({collected});
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->message(), errors);
    EXPECT_EQ(Render(result.families), Render({expected}));
  }
}

// Serves the next list of samples at each gather (the last one again once all are served).
class ChangingCollector : public Collector {
 public:
  ChangingCollector(std::vector<std::vector<Metric>> gathers, bool via_const)
      : gathers_(std::move(gathers)), via_const_(via_const) {}

  boost::asio::awaitable<void> Collect(Sink& sink) override {
    // The index stops at the last list while next_ goes on counting. At least one list is needed:
    // with none, size() - 1 wraps round to a huge number and bounds nothing.
    const std::size_t n = std::min(next_++, gathers_.size() - 1);
    // The temporary collector lives until the whole co_await expression is done, so it outlasts a
    // suspension within its Collect.
    co_await FixedCollector(gathers_[n], {}, via_const_).Collect(sink);
  }

 private:
  std::vector<std::vector<Metric>> gathers_;
  bool via_const_;
  // A plain counter, so gathers from this collector must follow one another; the concurrent test
  // below counts with an atomic.
  std::size_t next_ = 0;
};

// A registry that gathers a family again takes its earlier order only when the family arrives
// with the same labels: each gather of a changing family equals a first gather of the same
// samples, order, values and errors alike, and a family seen once more as before comes out as it
// did.
TEST(RegistryGatherTest, LaterGathersSortAsAFirstGatherWould) {
  const auto m = MakeDesc("m", "h");
  const auto s = [&](std::vector<LabelPair> labels, double value) {
    return Gauge(m, std::move(labels), value);
  };
  const std::string name = "shop_svc-00042-with-a-long-tail";
  // By the tail of the first label the samples arrive as b, a, c, so the gathered order is the
  // second, the first, the third. It differs from the arrival order, so an order wrongly taken
  // over by a later gather can show.
  const std::vector<Metric> start = {s({{"a", name + "b"}, {"b", "x"}}, 1),
                                     s({{"a", name + "a"}, {"b", "y"}}, 2),
                                     s({{"a", name + "c"}, {"b", "x"}}, 3)};
  struct Case {
    std::string what;
    std::vector<Metric> then;
  };
  // The first row changes the values alone, so the earlier order still fits; the others change the
  // labels, the arrival order or the number of samples. Where values move between labels, ay with
  // an empty b joins to the same bytes as a with y, so comparing joined values alone would miss
  // the change. Where one value changes at the same length, the second sample moves from first
  // place to last, as d sorts after c.
  const std::vector<Case> cases = {
      {"the same labels, other values",
       {s({{"a", name + "b"}, {"b", "x"}}, 4), s({{"a", name + "a"}, {"b", "y"}}, 5),
        s({{"a", name + "c"}, {"b", "x"}}, 6)}},
      {"one value changed, same length",
       {s({{"a", name + "b"}, {"b", "x"}}, 1), s({{"a", name + "d"}, {"b", "y"}}, 2),
        s({{"a", name + "c"}, {"b", "x"}}, 3)}},
      {"values moved between labels",
       {s({{"a", name + "b"}, {"b", "x"}}, 1), s({{"a", name + "ay"}, {"b", ""}}, 2),
        s({{"a", name + "c"}, {"b", "x"}}, 3)}},
      {"another arrival order", {start[2], start[0], start[1]}},
      {"a sample more", {start[0], start[1], start[2], s({{"a", name}, {"b", "z"}}, 7)}},
      {"a sample less", {start[0], start[2]}},
      {"a duplicate", {start[0], start[1], start[2], s({{"a", name + "a"}, {"b", "y"}}, 8)}},
      {"a label renamed", {start[0], s({{"a", name + "a"}, {"c", "y"}}, 2), start[2]}},
      {"one label fewer", {start[0], s({{"a", name + "a"}}, 2), start[2]}},
  };
  for (const bool via_const : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what + (via_const ? ", constant samples" : ""));
      // Twice each way, so that an order kept from a gather with a duplicate is tried too.
      const std::vector<std::vector<Metric>> gathers = {start, c.then, c.then, start, c.then};
      // One registry has to serve the five gathers, since the kept order lives in it; GatherAll
      // below makes a new one for each comparison.
      Registry registry;
      ASSERT_TRUE(registry.Register(std::make_shared<ChangingCollector>(gathers, via_const)));
      for (std::size_t g = 0; g < gathers.size(); ++g) {
        SCOPED_TRACE(fmt::format("gather {}", g + 1));
        const GatherResult result = GatherOnce(registry);
        const GatherResult first = GatherAll({gathers[g]}, via_const);
        EXPECT_EQ(Render(result.families), Render(first.families));
        EXPECT_EQ(result.error.has_value(), first.error.has_value());
        // Tests both, as the expectation before it does not stop the test when just one side has
        // an error.
        if (result.error && first.error) {
          EXPECT_EQ(result.error->message(), first.error->message());
        }
      }
    }
  }
}

// Gathers on several threads at once share the kept orders: each still comes out as a first
// gather of what it collected, while the family's labels change from one gather to the next.
TEST(RegistryGatherTest, ConcurrentGathersOfAChangingFamilySortEachAsAFirstGather) {
  const auto m = MakeDesc("m", "h", {"a"});
  std::vector<std::vector<Metric>> layouts(2);
  for (int i = 0; i < 200; ++i) {
    // 37 and 200 share no divisor, so (i * 37) % 200 meets each number from 0 to 199 once,
    // starting 0, 37, 74. The names thus arrive out of order and without duplicates.
    const std::string name = fmt::format("shop_svc-{:05}", (i * 37) % 200);
    layouts[0].push_back(Gauge(m, {{"a", name}}, i));
    layouts[1].push_back(Gauge(m, {{"a", name + "-b"}}, i));
  }
  // Indexes 3 and 150 hold 00111-b and 00150-b, which change places here. Without the swap both
  // layouts would sort to the same order of positions, and an order kept from one but used for the
  // other would go unseen.
  std::swap(layouts[1][3], layouts[1][150]);
  const std::string expected[] = {Render(GatherAll({layouts[0]}, true).families),
                                  Render(GatherAll({layouts[1]}, true).families)};

  // Serves the two layouts by turns, whichever thread asks.
  class Alternating : public Collector {
   public:
    explicit Alternating(const std::vector<std::vector<Metric>>& layouts) : layouts_(layouts) {}
    boost::asio::awaitable<void> Collect(Sink& sink) override {
      // The atomic increment gives each call its own turn, also when threads ask at once; even
      // turns serve the first layout, odd ones the second.
      co_await FixedCollector(layouts_[next_++ % 2], {}, true).Collect(sink);
    }

   private:
    // A reference, so the layouts must outlive the collector; the test declares them before the
    // registry, which is therefore destroyed first.
    const std::vector<std::vector<Metric>>& layouts_;
    std::atomic<unsigned> next_{0};
  };
  Registry registry;
  ASSERT_TRUE(registry.Register(std::make_shared<Alternating>(layouts)));
  // The threads count their mismatches here and the main thread checks the sum after joining them,
  // so one expectation covers the 4 * 50 gathers.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int g = 0; g < 50; ++g) {
        const std::string got = Render(GatherOnce(registry).families);
        // Which layout a gather receives depends on how the threads interleave, so either text is
        // right, but a mixture of the two is not.
        if (got != expected[0] && got != expected[1]) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

// Large enough that its families are sorted alongside each other, the largest first: each comes
// out in order, and the errors of duplicates in two families still read in arrival order.
TEST(RegistryGatherTest, LargeGatherSortsFamiliesAlongsideAndKeepsErrorOrder) {
  const auto a = MakeDesc("a", "h", {"id"});
  const auto b = MakeDesc("b", "h", {"id"});
  // Padding to five digits makes byte order and number order agree: v00009 sorts before v00010.
  auto id = [](int n) { return fmt::format("v{:05}", n); };
  std::mt19937 random(3);
  std::vector<int> a_ids(3000), b_ids(5000);
  std::iota(a_ids.begin(), a_ids.end(), 0);
  std::iota(b_ids.begin(), b_ids.end(), 0);
  std::ranges::shuffle(a_ids, random);
  std::ranges::shuffle(b_ids, random);
  std::vector<Metric> collected;
  // Keyed by family name and id, the map walks its entries in the order a gather has to give,
  // which makes it the source of the expected text.
  std::map<std::pair<std::string, std::string>, double> expected;
  auto put = [&](const std::shared_ptr<const Desc>& desc, int n) {
    // The value is the sample's arrival index, which lets the error texts below tell the refused
    // sample from the one that was kept.
    const double value = static_cast<double>(collected.size());
    collected.push_back(Gauge(desc, {{"id", id(n)}}, value));
    expected.emplace(std::pair(desc->fq_name, id(n)), value);  // the first one stays
  };
  for (int i = 0; i < 5000; ++i) {
    put(b, b_ids[i]);
    if (i < 3000) put(a, a_ids[i]);
    // Up to and including i = 1000 the loop has put 2002 samples, with indexes 0 to 2001, so this
    // duplicate gets the value 2002.
    if (i == 1000) put(a, a_ids[0]);  // a duplicate in the smaller family first
  }
  // 5000 samples of b, 3000 of a and the one duplicate came before, so this one gets the value
  // 8001. Its error has to come second, although b is the larger family.
  put(b, b_ids[0]);
  // A family without labels; its empty id in the map is rendered as empty braces.
  collected.push_back(Gauge(MakeDesc("c", "h"), {}, 1));
  expected.emplace(std::pair("c", ""), 1);

  const std::string dup = " > } was collected before with the same name and label values";
  const std::string errors =
      "2 error(s) occurred:\n"
      R"(* collected metric "a" { label:<name:"id" value:")" +
      id(a_ids[0]) + R"(" > gauge:<value:2002)" + dup + "\n" +
      R"(* collected metric "b" { label:<name:"id" value:")" + id(b_ids[0]) +
      R"(" > gauge:<value:8001)" + dup;
  std::string rendered;
  for (const auto& [key, value] : expected) {
    rendered += key.first + "{" + (key.second.empty() ? "" : "id=" + key.second) + "} ";
    AppendGoFloat(rendered, value);
    rendered += "\n";
  }
  for (const bool via_const : {false, true}) {
    SCOPED_TRACE(via_const ? "constant samples" : "metrics");
    const GatherResult result = GatherAll({collected}, via_const);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->message(), errors);
    EXPECT_EQ(Render(result.families), rendered);
  }
}

// However many samples fail, the error lists the ten that arrived first (whichever check or family
// refused them) and counts the rest.
TEST(RegistryGatherTest, ListsTheFirstTenErrorsAndCountsTheRest) {
  const auto a = MakeDesc("a", "h", {"id"});
  const auto b = MakeDesc("b", "h", {"id"});
  const std::string dup = " > } was collected before with the same name and label values";
  std::vector<Metric> collected = {Gauge(a, {{"id", "x"}}, 0), Gauge(b, {{"id", "x"}}, 0)};
  std::vector<std::string> texts;  // every error, in arrival order
  // Each of these 40 samples fails: i = 4 for its label name, the others because the two samples
  // with value 0 came first with the same labels. The first ten errors belong to b, b, a, c, b, a,
  // b, b, a, b, so the listed ones have to be merged from three families and two checks.
  for (int i = 1; i <= 40; ++i) {
    if (i == 4) {
      collected.push_back(Gauge(MakeDesc("c", "h"), {{"bad-name", "x"}}, i));
      // The doubled braces are fmt's escape for single ones.
      texts.push_back(fmt::format(
          R"(collected metric "c" {{ label:<name:"bad-name" value:"x" > gauge:<value:{} > }} )"
          "has a label with an invalid name: bad-name",
          i));
      continue;
    }
    const bool in_a = i % 3 == 0;  // families interleave, b's errors mostly first
    collected.push_back(Gauge(in_a ? a : b, {{"id", "x"}}, i));
    texts.push_back(fmt::format(R"(collected metric "{}" {{ label:<name:"id" value:"x" > )"
                                "gauge:<value:{}{}",
                                in_a ? "a" : "b", i, dup));
  }
  // The header has no line break at its end, since each entry brings its own in front.
  std::string want = "40 error(s) occurred:";
  for (std::size_t i = 0; i < 10; ++i) want += "\n* " + texts[i];
  want += "\nand 30 more errors";
  for (const bool via_const : {false, true}) {
    SCOPED_TRACE(via_const ? "constant samples" : "metrics");
    const GatherResult result = GatherAll({collected}, via_const);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->message(), want);
    // The one sample of c was refused, so that family is gone; the first samples of a and b
    // remain.
    EXPECT_EQ(Render(result.families), "a{id=x} 0\nb{id=x} 0\n");
  }
}

// Suspends before putting its sample, as a collector that asks a remote peer does.
class SlowCollector : public Collector {
 public:
  boost::asio::awaitable<void> Collect(Sink& sink) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(5));
    // The coroutine suspends here, so a gather that did not wait for its collectors would miss the
    // sample put below.
    co_await timer.async_wait(boost::asio::use_awaitable);
    deadline = sink.deadline();
    sink.Put(Gauge(MakeDesc("slow", "h"), {}, 1));
  }
  // Written during Collect and read by the test once RunSync has returned.
  std::chrono::steady_clock::time_point deadline;
};

TEST(RegistryGatherTest, AwaitsSuspendingCollectorsAndHandsThemTheDeadline) {
  Registry registry;
  auto slow = std::make_shared<SlowCollector>();
  ASSERT_TRUE(registry.Register(slow));
  ASSERT_TRUE(registry.Register(
      std::make_shared<FixedCollector>(std::vector{Gauge(MakeDesc("fast", "h"), {}, 2)})));
  // Far beyond the 5 ms wait, so the deadline does not come into play; the test is about handing
  // it through unchanged.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(7);
  const GatherResult result = RunSync(registry.Gather(deadline));
  EXPECT_FALSE(result.error);
  // Names decide the order, not which collector finishes first.
  EXPECT_EQ(Render(result.families), "fast{} 2\nslow{} 1\n");
  EXPECT_EQ(slow->deadline, deadline);
}

// The steps build on each other in one registry: the first collector claims a and b, and later
// ones are judged against that claim. Put in another order, the steps would no longer meet the
// errors written beside them.
TEST(RegistryRegisterTest, ChecksDescriptorsOfDescribingCollectors) {
  const auto a = MakeDesc("a", "h", {"x", "y"});
  const auto a_reordered = MakeDesc("a", "h", {"y", "x"});
  const auto a_other_help = MakeDesc("a", "other", {"x", "y"});
  const auto b = MakeDesc("b", "h");
  const auto c = MakeDesc("c", "h");
  const std::string a_text =
      R"(Desc{fqName: "a", help: "h", constLabels: {}, variableLabels: {x,y}})";
  auto describing = [](std::vector<std::shared_ptr<const Desc>> descs) {
    return std::make_shared<FixedCollector>(std::vector<Metric>{}, std::move(descs));
  };
  const auto first = describing({a, b});
  // Having no descriptors is what makes this collector unchecked, so the same object may be
  // registered again.
  const auto unchecked = describing({});
  struct Step {
    std::shared_ptr<Collector> collector;
    std::string error;  // empty: accepted
  };
  // A collector is a duplicate when its descriptors are those of a registered one, whatever the
  // order of the descriptors or of their label names, as with b and the reordered a. Sharing just
  // one of them, as c with a does, gives a different error that names the shared descriptor. The
  // last step shows that a descriptor repeated within one collector is accepted.
  const Step steps[] = {
      {first, ""},
      {unchecked, ""},
      {unchecked, ""},  // unchecked collectors are never compared
      {first, "duplicate metrics collector registration attempted"},
      {describing({b, a_reordered}), "duplicate metrics collector registration attempted"},
      {describing({a_other_help}),
       "a previously registered descriptor with the same fully-qualified name as "
       R"(Desc{fqName: "a", help: "other", constLabels: {}, variableLabels: {x,y}} has )"
       "different label names or a different help string"},
      {describing({c, a}),
       "descriptor " + a_text +
           " already exists with the same fully-qualified name and const label values"},
      {describing({c, MakeDesc("c", "h", {"x"})}),
       "descriptors reported by collector have inconsistent label names or help strings for the "
       R"(same fully-qualified name, offending descriptor: Desc{fqName: "c", help: "h", )"
       "constLabels: {}, variableLabels: {x}}"},
      {describing({MakeDesc("bad-name", "h")}),
       R"(descriptor Desc{fqName: "bad-name", help: "h", constLabels: {}, variableLabels: {}} )"
       R"(is invalid: "bad-name" is not a valid metric name)"},
      // Nothing of the refused collectors above was kept: c is still free.
      {describing({c, c}), ""},
  };
  Registry registry;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Result<void> registered = registry.Register(steps[i].collector);
    if (steps[i].error.empty()) {
      EXPECT_TRUE(registered.has_value()) << i << ": " << registered.error().message();
    } else {
      ASSERT_FALSE(registered.has_value()) << i;
      EXPECT_EQ(registered.error().message(), steps[i].error) << i;
    }
  }
}

}  // namespace
}  // namespace brannock::prom
