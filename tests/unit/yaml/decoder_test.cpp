/*
 * Exercises the YAML decoder through Unmarshal and DecodeFd, which write into a struct that
 * already holds values. Record objects tie YAML keys to member pointers, and the tables pair a
 * document with the struct or the error text it must produce. Two kinds of failure are kept apart:
 * type errors, which are gathered into one message while decoding goes on, and errors that end
 * decoding at once with a message of their own. Each loop pass decodes into a fresh target, so no
 * case sees the result of another.
 */
#include "pkg/yaml/decoder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace brannock::yaml {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;

// Every member starts with a value that is neither empty nor zero, so a test can tell a field that
// was left alone from one that a null has zeroed.
struct Log {
  std::string level = "debug";
  std::string path = "/var/log/brannock.log";
  std::string size = "10MB";
  // The unit matters when a document gives a bare number: max_age: 3600 means 3600 ns, not an
  // hour, while 24h goes through the duration text form.
  nanoseconds age = hours(168);
  friend bool operator==(const Log&, const Log&) = default;
};

// The defaults here are the starting state of most decodes. The defaulted comparison covers all
// members, nested log included, so a case also fails when a key changes a field it should not
// touch.
struct Config {
  Log log;
  std::string address = "127.0.0.1";
  std::int64_t port = 9053;
  std::string metrics_path = "/metrics";
  friend bool operator==(const Config&, const Config&) = default;
  // GoogleTest finds this friend by argument-dependent lookup and uses it to print a mismatch
  // field by field instead of as raw bytes. The age appears as a count of nanoseconds.
  friend void PrintTo(const Config& c, std::ostream* os) {
    *os << "{log: {" << c.log.level << ", " << c.log.path << ", " << c.log.size << ", "
        << c.log.age.count() << "}, address: " << c.address << ", port: " << c.port
        << ", metricsPath: " << c.metrics_path << "}";
  }
};

// Zero values, as a null document leaves them.
Config Zeroed() {
  // Starts from the defaults and clears each member by hand. A member added to Config with a
  // non-empty default must be cleared here too, or the "---" cases will expect the wrong value.
  Config c;
  c.log = Log{"", "", "", nanoseconds(0)};
  c.address.clear();
  c.port = 0;
  c.metrics_path.clear();
  return c;
}

// The name given to Record is the one that error messages print, as in "into logger.Config", so
// changing it breaks the expected texts below. The keys differ from the member names: log_path
// fills path and max_size fills size.
const Record<Log>& LogType() {
  static const auto type = Record<Log>("logger.Config")
                               .Field("level", &Log::level)
                               .Field("log_path", &Log::path)
                               .Field("max_size", &Log::size)
                               .Field("max_age", &Log::age);
  return type;
}

// Passing LogType() nests one record in another. The call runs while this static is being
// initialised, so the inner record is complete first and is destroyed after this one.
const Record<Config>& ConfigType() {
  static const auto type = Record<Config>("exporter.Config")
                               .Field("log", &Config::log, LogType())
                               .Field("address", &Config::address)
                               .Field("port", &Config::port)
                               .Field("metricsPath", &Config::metrics_path);
  return type;
}

// Builds an expected value as the defaults plus one change, so that a case names only the fields
// its document should alter and still checks that all the others kept their defaults.
template <class F>
Config With(F change) {
  Config c;
  change(c);
  return c;
}

// Keys are matched exactly: metrics_path is unknown and ignored because the record calls the field
// metricsPath. A quoted '<<' is likewise an ordinary unknown key and merges nothing, so that case
// expects plain defaults.
TEST(DecodeTest, ReplacesPresentKeysAndKeepsTheRest) {
  const std::pair<std::string, Config> cases[] = {
      {"port: 9100", With([](Config& c) { c.port = 9100; })},
      {"log:\n  level: info", With([](Config& c) { c.log.level = "info"; })},
      {"unknown: [1, {x: y}]\nmetrics_path: /x", Config{}},
      // Text fields take any scalar's text.
      {"address: 0x10\nmetricsPath: true\nlog: {level: 2001-12-14, log_path: ~/x, max_size: "
       "1048576}",
       With([](Config& c) {
         // The scalar keeps its source spelling when the target is text: 0x10 stays "0x10" and is
         // not turned into 16, although the same form in port is read as a number.
         c.address = "0x10";
         c.metrics_path = "true";
         c.log.level = "2001-12-14";
         c.log.path = "~/x";
         c.log.size = "1048576";
       })},
      {"address: \"a\\tb\"\nmetricsPath: 'it''s'", With([](Config& c) {
         // Double quotes process escapes and single quotes do not. The C++ literal hands YAML a
         // backslash and a t, which become one tab, while the doubled quote in 'it''s' becomes a
         // single one.
         c.address = "a\tb";
         c.metrics_path = "it's";
       })},
      {"address: |\n  two\n  lines\n", With([](Config& c) { c.address = "two\nlines\n"; })},
      {"address: !!binary aGVsbG8=", With([](Config& c) { c.address = "hello"; })},
      {"address:\nmetricsPath: ~\nport: null", With([](Config& c) {
         // A missing value, ~ and the word null are three spellings of null. Each zeroes its
         // field, so port becomes 0 and does not fall back to 9053.
         c.address.clear();
         c.metrics_path.clear();
         c.port = 0;
       })},
      {"address: ''", With([](Config& c) { c.address.clear(); })},
      // Integers: YAML 1.1 forms, floats cut toward zero.
      {"port: 0x2380", With([](Config& c) { c.port = 9088; })},
      {"port: 0o21", With([](Config& c) { c.port = 17; })},
      {"port: 021", With([](Config& c) { c.port = 17; })},
      {"port: 0b101", With([](Config& c) { c.port = 5; })},
      {"port: +9_100", With([](Config& c) { c.port = 9100; })},
      {"port: 9100.9", With([](Config& c) { c.port = 9100; })},
      {"port: -2.5", With([](Config& c) { c.port = -2; })},
      {"port: 1e3", With([](Config& c) { c.port = 1000; })},
      {"port: !!float 7", With([](Config& c) { c.port = 7; })},
      {"port: -9223372036854775808", With([](Config& c) { c.port = INT64_MIN; })},
      // Durations: Duration text, or nanoseconds.
      {"log: {max_age: 24h}", With([](Config& c) { c.log.age = hours(24); })},
      {"log: {max_age: \"1h30m\"}",
       With([](Config& c) { c.log.age = hours(1) + std::chrono::minutes(30); })},
      {"log: {max_age: 3600}", With([](Config& c) { c.log.age = nanoseconds(3600); })},
      {"log: {max_age: 1.9}", With([](Config& c) { c.log.age = nanoseconds(1); })},
      {"log: {max_age: 0}", With([](Config& c) { c.log.age = nanoseconds(0); })},
      {"log: {max_age: -1m}", With([](Config& c) { c.log.age = -std::chrono::minutes(1); })},
      // Nulls zero what they stand for.
      {"log:", With([](Config& c) {
         // A null for a nested record reaches all of its members: the age goes from 168 hours to
         // 0, and the texts become empty.
         c.log = Log{"", "", "", nanoseconds(0)};
       })},
      {"log: ~\nport: 1", With([](Config& c) {
         c.log = Log{"", "", "", nanoseconds(0)};
         c.port = 1;
       })},
      {"---", Zeroed()},
      {"--- ~", Zeroed()},
      // The last of repeated keys wins; only the first document counts.
      {"port: 1\nport: 2", With([](Config& c) { c.port = 2; })},
      {"port: 1\n---\nport: 2", With([](Config& c) { c.port = 1; })},
      {"? port\n: 5", With([](Config& c) { c.port = 5; })},
      {"~: 5\n\"port\": 6", With([](Config& c) { c.port = 6; })},
      // Anchors and aliases, for keys and values.
      {"x: &p 7\nport: *p\n&k address: *k", With([](Config& c) {
         // An alias stands for the anchored scalar even when the anchor sits on a key. &k marks
         // the key address, so *k yields that key's own text as the value.
         c.port = 7;
         c.address = "address";
       })},
      // Merges: the mapping's own keys win wherever they stand; earlier merged mappings win.
      {"base: &b {port: 1, address: a}\n<<: *b\nport: 2", With([](Config& c) {
         // Here the merge comes before the mapping's own port. The merged port: 1 loses to port:
         // 2, and address, which the mapping does not set itself, arrives from the base.
         c.port = 2;
         c.address = "a";
       })},
      {"base: &b {port: 1, address: a}\nport: 2\n<<: *b", With([](Config& c) {
         c.port = 2;
         c.address = "a";
       })},
      {"<<: [{port: 3, address: x}, {address: y, metricsPath: z}]", With([](Config& c) {
         // Both merged mappings have an address, and x from the first one wins. The second still
         // contributes metricsPath, since precedence is settled key by key and not by picking one
         // mapping.
         c.port = 3;
         c.address = "x";
         c.metrics_path = "z";
       })},
      {"a: &a {port: 1}\nb: &b {<<: *a, address: b}\n<<: [*b, {port: 2, metricsPath: m}]",
       With([](Config& c) {
         // The port comes through two levels: *b merges *a, which holds port: 1. Since *b stands
         // first in the list, that inherited value beats the port: 2 written directly in the
         // second mapping.
         c.port = 1;
         c.address = "b";
         c.metrics_path = "m";
       })},
      // A merge is shallow: the merged "log" is replaced, not combined, by the mapping's own.
      {"base: &b {log: {level: info, log_path: /b}}\n<<: *b\nlog: {log_path: /own}",
       With([](Config& c) { c.log.path = "/own"; })},
      {"log: {<<: {level: warn}, max_size: 1MB}", With([](Config& c) {
         // Merging works inside a nested record too. level comes from the merged mapping and
         // max_size from the log mapping itself, while path and age keep their defaults.
         c.log.level = "warn";
         c.log.size = "1MB";
       })},
      {"'<<': {port: 1}", Config{}},
  };
  for (const auto& [text, want] : cases) {
    Config got;
    auto r = Unmarshal(text, ConfigType(), got);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a successful result.
    EXPECT_TRUE(r.has_value()) << text << "\n" << r.error().message();
    EXPECT_EQ(got, want) << text;
  }
}

// A type error does not stop decoding, so one message can list several lines. Quoting decides the
// type: "9100" in quotes is a !!str and is refused for an integer. 1e400 is too large for a
// double, so it is reported as a !!str and not as a !!float.
TEST(DecodeTest, CollectsEveryTypeError) {
  const std::pair<std::string, std::string> cases[] = {
      {"port: \"9100\"\naddress: 10.0.0.1",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `9100` into int64"},
      {"port: [1]\naddress: {a: 1}\nlog: 5\nmetricsPath: abcdefghijk",
       "yaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!seq into int64\n"
       "  line 2: cannot unmarshal !!map into string\n"
       "  line 3: cannot unmarshal !!int `5` into logger.Config"},
      {"port: true",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!bool `true` into int64"},
      {"port: abc", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `abc` into int64"},
      {"port: 2001-12-14",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!timestamp `2001-12-14` into int64"},
      {"port: 9223372036854775808",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `9223372...` into int64"},
      {"port: 9.3e18",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!float `9.3e18` into int64"},
      {"port: -.inf",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!float `-.inf` into int64"},
      {"port: .nan",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!float `.nan` into int64"},
      {"port: 1e400",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `1e400` into int64"},
      {"port: ! 12", "yaml: unmarshal errors:\n  line 1: cannot unmarshal ! `12` into int64"},
      {"port: !!str 12",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `12` into int64"},
      // The value is cut to seven bytes when it has eleven or more, and kept at ten.
      {"port: abcdefghij",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `abcdefghij` into int64"},
      {"port: abcdefghijk",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `abcdefg...` into int64"},
      {"log:\n  max_age: 1x\n  level: [a]\n  max_size: {}",
       "yaml: unmarshal errors:\n"
       "  line 2: cannot unmarshal !!str `1x` into time.Duration\n"
       "  line 3: cannot unmarshal !!seq into string\n"
       "  line 4: cannot unmarshal !!map into string"},
      {"log: {max_age: \"3600\"}",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `3600` into time.Duration"},
      {"log: {max_age: yes}",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!bool `yes` into time.Duration"},
      {"log: [info]",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into logger.Config"},
      {"just some text",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `just so...` into "
       "exporter.Config"},
      {"- a\n- b",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into exporter.Config"},
      {"? [a]\n: 1\n? {b: c}\n: 2",
       "yaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!seq into string\n"
       "  line 3: cannot unmarshal !!map into string"},
      // An alias reports the line of the anchored node.
      {"x: &a [1]\nport: *a",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into int64"},
      // Both values of a repeated key are read; the first one's error stands.
      {"port: \"1\"\nport: 2",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `1` into int64"},
  };
  for (const auto& [text, message] : cases) {
    Config got;
    auto r = Unmarshal(text, ConfigType(), got);
    ASSERT_FALSE(r.has_value()) << text;
    // The whole text is compared, including the order of the lines. In the second case port,
    // address and log each add a line, and the valid metricsPath adds none.
    EXPECT_EQ(r.error().message(), message) << text;
  }
}

// The initial element makes three outcomes distinct: still {"kept"} when untouched, empty after a
// null or [], and otherwise replaced by the decoded items, never appended to.
struct Lists {
  std::vector<std::string> names{"kept"};
};

// A list of texts: a sequence replaces it, items that do not fit are left out with their errors,
// null empties it, and anything but a sequence is a type error that leaves it alone.
TEST(DecodeTest, ListsOfTexts) {
  static const auto type = Record<Lists>("config.Settings").Field("names", &Lists::names);
  struct Case {
    std::string text;
    std::vector<std::string> names;
    std::string error;
  };
  const Case cases[] = {
      {"names: [a, 1, \"b c\"]", {"a", "1", "b c"}, ""},
      {"names:\n  - &x one\n  - *x", {"one", "one"}, ""},
      {"names: []", {}, ""},
      {"names: ~", {}, ""},
      {"other: 1", {"kept"}, ""},
      {"names: [a, [b], c, {d: e}]", {"a", "c"},
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string\n"
       "  line 1: cannot unmarshal !!map into string"},
      {"names: a", {"kept"}, "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `a` into []string"},
      {"names: {a: b}", {"kept"},
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!map into []string"},
  };
  for (const Case& c : cases) {
    Lists got;
    auto r = Unmarshal(c.text, type, got);
    // Success is mapped to an empty string, so one comparison covers both outcomes and error() is
    // read only when there is one.
    EXPECT_EQ(r ? std::string() : r.error().message(), c.error) << c.text;
    // Checked after failures as well: [a, [b], c, {d: e}] reports two errors and still leaves
    // {"a", "c"}.
    EXPECT_EQ(got.names, c.names) << c.text;
  }
}

// Starting from true means that a false result can only have been written by the decoder, and that
// a refused "false" string visibly leaves the field alone.
struct Switch {
  bool on = true;
};

// A bool takes YAML 1.1's booleans in their three cases; null zeroes it; anything else is a type
// error that leaves it alone.
TEST(DecodeTest, Bools) {
  // A plain on is itself a YAML 1.1 boolean, yet as a key it is matched by its text and still
  // finds the field.
  static const auto type = Record<Switch>("config.Settings").Field("on", &Switch::on);
  struct Case {
    std::string text;
    bool on;
    std::string error;
  };
  const Case cases[] = {
      {"on: false", false, ""},   {"on: no", false, ""},   {"on: Off", false, ""},
      {"on: TRUE", true, ""},     {"on: ~", false, ""},    {"other: 0", true, ""},
      {"on: 1", true, "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `1` into bool"},
      {"on: \"false\"", true,
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `false` into bool"},
      {"on: [true]", true, "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into bool"},
  };
  for (const Case& c : cases) {
    Switch got;
    auto r = Unmarshal(c.text, type, got);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.error) << c.text;
    EXPECT_EQ(got.on, c.on) << c.text;
  }
}

// These errors replace the collected list instead of joining it. With port: "1" followed by
// address: !!null x, only the failed !!null is reported and the earlier type error disappears. The
// base64 case differs from the accepted one above only by its missing = padding.
TEST(DecodeTest, StopsAtErrorsThatMakeTheDocumentUnreadable) {
  const std::pair<std::string, std::string> cases[] = {
      {"log: &l\n  <<: *l", "yaml: anchor 'l' value contains itself"},
      {"<<: 5", "yaml: map merge requires map or sequence of maps as the value"},
      {"<<: [{port: 1}, 5]", "yaml: map merge requires map or sequence of maps as the value"},
      {"x: &s [1]\n<<: *s", "yaml: map merge requires map or sequence of maps as the value"},
      {"port: !!int abc", "yaml: cannot decode !!str `abc` as a !!int"},
      {"address: !!binary aGVsbG8", "yaml: !!binary value contains invalid base64 data"},
      {"port: \"1\"\naddress: !!null x", "yaml: cannot decode !!str `x` as a !!null"},
      {"port: 1\nb: [", "yaml: line 2: did not find expected node content"},
  };
  for (const auto& [text, message] : cases) {
    Config got;
    auto r = Unmarshal(text, ConfigType(), got);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message(), message) << text;
  }
}

TEST(DecodeTest, AStreamWithoutADocumentChangesNothing) {
  for (const char* text : {"", "# nothing here\n\n"}) {
    // The value 1 is neither the default 9053 nor zero, so the test would notice both a reset to
    // defaults and the zeroing that an empty "---" document causes.
    Config got = With([](Config& c) { c.port = 1; });
    ASSERT_TRUE(Unmarshal(text, ConfigType(), got).has_value()) << text;
    EXPECT_EQ(got.port, 1);
  }
}

// The same kind of input that Unmarshal accepts without change is an error here, and its text is a
// bare "EOF" with no "yaml:" prefix.
TEST(DecodeFdTest, FailsWithEofWithoutADocument) {
  for (const std::string text : {"", "# only comments\n"}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The text is small enough for the pipe's buffer, so writing before anyone reads does not
    // block. The write end must then be closed, or the reader would wait for more data and never
    // reach end of file.
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    Config got;
    auto r = DecodeFd(fds[0], "pipe", ConfigType(), got);
    ::close(fds[0]);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "EOF");
  }
}

}  // namespace
}  // namespace brannock::yaml
