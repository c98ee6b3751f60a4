/*
 * Checks how Resolve turns a scalar node's text, tag and style into a typed value, a resolved tag
 * or a fatal message. Nodes are built in memory by a small helper, so no YAML parser runs first.
 * One table covers untagged text, where an unrecognised form falls back to a string instead of
 * failing. A second covers explicit tags, where text that does not fit its tag yields an exact
 * error message. Between them, a single quoted node shows that style and the implicit flag
 * override what the text looks like.
 */
#include "pkg/yaml/resolve.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace brannock::yaml {
namespace {

Node Plain(std::string value, std::string tag = "") {
  Node n;
  n.value = std::move(value);
  n.tag = std::move(tag);
  // An empty tag or a bare "!" leaves the node implicit; a tag such as "!local" clears the flag.
  n.implicit = n.tag.empty() || n.tag == "!";
  return n;
}

TEST(ResolveTest, ReadsPlainScalarsByYaml11Rules) {
  using T = Resolved::Type;
  struct Case {
    std::string text;
    T type;
    // Checked apart from the type because the two do not map one to one: kInt and kUint both carry
    // !!int.
    std::string short_tag;
  };
  // Near misses sit beside valid forms to pin the boundaries. 9223372036854775808 is one above
  // INT64_MAX, so it becomes kUint, while 18446744073709551616 is 2^64 and moves on to float. 09
  // is not valid octal and reads as a float, 1e400 exceeds a double and stays text, and 2001-02-29
  // is text because 2001 is not a leap year.
  const Case cases[] = {
      {"", T::kNull, "!!null"},
      {"~", T::kNull, "!!null"},
      {"null", T::kNull, "!!null"},
      {"NULL", T::kNull, "!!null"},
      {"nULL", T::kString, "!!str"},
      {"yes", T::kBool, "!!bool"},
      {"Off", T::kBool, "!!bool"},
      {"y", T::kBool, "!!bool"},
      {"TRUE", T::kBool, "!!bool"},
      {"tRUE", T::kString, "!!str"},
      {"9100", T::kInt, "!!int"},
      {"-17", T::kInt, "!!int"},
      {"+17", T::kInt, "!!int"},
      {"0x2380", T::kInt, "!!int"},
      {"0o17", T::kInt, "!!int"},
      {"017", T::kInt, "!!int"},
      {"0b101", T::kInt, "!!int"},
      {"-0b101", T::kInt, "!!int"},
      {"1_000", T::kInt, "!!int"},
      {"0", T::kInt, "!!int"},
      {"09", T::kFloat, "!!float"},
      {"9223372036854775808", T::kUint, "!!int"},
      {"18446744073709551616", T::kFloat, "!!float"},
      {"1.5", T::kFloat, "!!float"},
      {"1e3", T::kFloat, "!!float"},
      {".5", T::kFloat, "!!float"},
      {"-.5", T::kFloat, "!!float"},
      {"1.", T::kFloat, "!!float"},
      {".inf", T::kFloat, "!!float"},
      {"-.Inf", T::kFloat, "!!float"},
      {".NaN", T::kFloat, "!!float"},
      {"1e400", T::kString, "!!str"},
      {"0x1p3", T::kString, "!!str"},
      {"1.2.3", T::kString, "!!str"},
      {"12ab", T::kString, "!!str"},
      {"2001-12-14", T::kTimestamp, "!!timestamp"},
      {"2001-1-2", T::kTimestamp, "!!timestamp"},
      {"2001-12-14t21:59:43.10-05:00", T::kTimestamp, "!!timestamp"},
      {"2001-12-14T21:59:43Z", T::kTimestamp, "!!timestamp"},
      {"2001-12-14 21:59:43.10", T::kTimestamp, "!!timestamp"},
      {"2001-12-14  21:59:43", T::kTimestamp, "!!timestamp"},
      {"2000-02-29", T::kTimestamp, "!!timestamp"},
      {"2001-02-29", T::kString, "!!str"},
      {"2001-13-01", T::kString, "!!str"},
      {"2001-12-14 21:59:43.10 -5", T::kString, "!!str"},
      {"2001-12-14T24:00:00Z", T::kString, "!!str"},
      {"20011-12-14", T::kString, "!!str"},
      {"unix:///var/run/docker.sock", T::kString, "!!str"},
      {"<<", T::kString, "!!str"},
  };
  for (const Case& c : cases) {
    Resolved r = Resolve(Plain(c.text));
    EXPECT_FALSE(r.fatal.has_value()) << c.text;
    EXPECT_EQ(r.type, c.type) << c.text;
    EXPECT_EQ(ShortTag(r.tag), c.short_tag) << c.text;
  }
  // The hex digits give 2*4096 + 3*256 + 8*16 = 9088.
  EXPECT_EQ(Resolve(Plain("0x2380")).integer, 9088);
  EXPECT_EQ(Resolve(Plain("-0b101")).integer, -5);
  // The magnitude is one more than INT64_MAX, so parsing it as a positive int64_t and then
  // negating would not work.
  EXPECT_EQ(Resolve(Plain("-9223372036854775808")).integer, INT64_MIN);
  EXPECT_EQ(Resolve(Plain("09")).floating, 9.0);
  // NaN compares unequal even to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(Resolve(Plain(".nan")).floating));
}

TEST(ResolveTest, QuotedScalarsAreText) {
  Node n = Plain("9100");
  // Plain marks an untagged node implicit, which would let 9100 resolve as an integer, so the flag
  // is cleared by hand.
  n.implicit = false;
  n.style = ScalarStyle::kDoubleQuoted;
  Resolved r = Resolve(n);
  EXPECT_EQ(r.type, Resolved::Type::kString);
  EXPECT_EQ(r.tag, kStrTag);
}

TEST(ResolveTest, ExplicitTagsMustFitTheText) {
  struct Case {
    std::string text;
    std::string tag;
    std::string short_tag;
    // Empty means the row must resolve; otherwise short_tag is left blank and not compared.
    std::string fatal;
  };
  const Case cases[] = {
      {"123", "tag:yaml.org,2002:str", "!!str", ""},
      {"1", "tag:yaml.org,2002:float", "!!float", ""},
      {"~", "tag:yaml.org,2002:null", "!!null", ""},
      {"12", "!", "!", ""},
      {"x", "!local", "!local", ""},
      {"aGVsbG8=", "tag:yaml.org,2002:binary", "!!binary", ""},
      {"abc", "tag:yaml.org,2002:int", "", "cannot decode !!str `abc` as a !!int"},
      {"~", "tag:yaml.org,2002:int", "", "cannot decode !!null `~` as a !!int"},
      {"x", "tag:yaml.org,2002:null", "", "cannot decode !!str `x` as a !!null"},
      {"abc", "tag:yaml.org,2002:timestamp", "", "cannot decode !!str `abc` as a !!timestamp"},
      {"aGVsbG8", "tag:yaml.org,2002:binary", "", "!!binary value contains invalid base64 data"},
      {"aGVs=G8=", "tag:yaml.org,2002:binary", "", "!!binary value contains invalid base64 data"},
  };
  for (const Case& c : cases) {
    Resolved r = Resolve(Plain(c.text, c.tag));
    if (c.fatal.empty()) {
      // The streamed message is evaluated only when the expectation fails, which is when fatal
      // holds a value to dereference.
      EXPECT_FALSE(r.fatal.has_value()) << c.text << " " << c.tag << ": " << *r.fatal;
      EXPECT_EQ(ShortTag(r.tag), c.short_tag) << c.text;
    } else {
      EXPECT_EQ(r.fatal.value_or(""), c.fatal) << c.text;
    }
  }
  // A line break inside base64 is skipped: aGVs gives "hel" and bG8= gives "lo".
  EXPECT_EQ(Resolve(Plain("aGVs\nbG8=", "tag:yaml.org,2002:binary")).text, "hello");
}

}  // namespace
}  // namespace brannock::yaml
