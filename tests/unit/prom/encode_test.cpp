/*
 * Checks the bytes Encode writes for metric families in the text format and the three protobuf
 * forms. The expected output comes from strings written out by hand and from libprotobuf, which
 * serialises or prints the messages that ToMessages builds from the same families; promtool, where
 * installed, also has to accept an exposition. Encode appends to the string it is given, so
 * EncodeAs starts from an empty one to get the body alone.
 */
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "metrics.pb.h"
#include "pkg/prom/exposition.h"
#include "pkg/prom/process_collector.h"
#include "proto_support.h"
#include "test_support.h"

namespace brannock::prom {
namespace {

namespace pb = io::prometheus::client;

constexpr double kInf = std::numeric_limits<double>::infinity();

std::string EncodeAs(const std::vector<MetricFamily>& families, Format format) {
  std::string out;
  Encode(families, format, out);
  return out;
}

TEST(EncodeTextTest, WritesTheTextFormat) {
  // Escaping differs by place: help text escapes the backslash and the line feed but leaves
  // quotes, while a label value escapes all three. UTF-8 bytes pass through, -0.0 is written as 0,
  // 1e6 as 1e+06 while 123456 stays plain, and an empty label value is kept as y="".
  const std::vector<MetricFamily> families = {
      {"a_total", "Help with \\ backslash\nand \"quotes\"", MetricType::kCounter, {{{}, 42}}},
      {"b",
       "",
       MetricType::kGauge,
       {
           {{{"path", "C:\\dir"}, {"quote", "say \"hi\"\nbye"}}, 1.5e-07},
           {{{"x", "caf\xc3\xa9"}}, -0.0},
           {{{"x", "one"}}, 1},
           {{{"x", "minus"}}, -1},
           {{{"x", "inf"}}, kInf},
           {{{"x", "-inf"}}, -kInf},
           {{{"x", "nan"}}, std::numeric_limits<double>::quiet_NaN()},
           {{{"x", "big"}}, 1e6},
           {{{"x", "plain"}}, 123456},
           {{{"x", "empty"}, {"y", ""}}, 0.25},
       }},
      {"c", "u", MetricType::kUntyped, {{{}, 3}}},
  };
  EXPECT_EQ(EncodeAs(families, Format::kText),
            "# HELP a_total Help with \\\\ backslash\\nand \"quotes\"\n"
            "# TYPE a_total counter\n"
            "a_total 42\n"
            "# HELP b \n"
            "# TYPE b gauge\n"
            "b{path=\"C:\\\\dir\",quote=\"say \\\"hi\\\"\\nbye\"} 1.5e-07\n"
            "b{x=\"caf\xc3\xa9\"} 0\n"
            "b{x=\"one\"} 1\n"
            "b{x=\"minus\"} -1\n"
            "b{x=\"inf\"} +Inf\n"
            "b{x=\"-inf\"} -Inf\n"
            "b{x=\"nan\"} NaN\n"
            "b{x=\"big\"} 1e+06\n"
            "b{x=\"plain\"} 123456\n"
            "b{x=\"empty\",y=\"\"} 0.25\n"
            "# HELP c u\n"
            "# TYPE c untyped\n"
            "c 3\n");
  EXPECT_EQ(EncodeAs({}, Format::kText), "");
}

// Values are scanned for the characters to escape sixteen bytes at a time, then eight, then one:
// put each of them at every offset of values up to two blocks, a word and a tail long, next to
// bytes that equal them but for the high bit.
TEST(EncodeTextTest, EscapesAtEveryOffsetOfAValue) {
  // 43 is two blocks of 16, a word of 8 and a tail of 3. The lengths and offsets make 946
  // positions, each tried with three characters, so 2838 bodies in all.
  for (std::size_t length = 1; length <= 43; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      for (const char special : {'\\', '"', '\n'}) {
        // A scan that dropped the high bit would take these bytes for a backslash or a quote and
        // escape them by mistake.
        std::string value(length, '\xdc');  // '\\' | 0x80
        value[length - 1 - at] = '\xa2';    // '"' | 0x80
        // Written after the line above so that the special character wins where both fall on the
        // same byte, as with length 5 and at 2, where 5 - 1 - 2 is 2 again.
        value[at] = special;
        std::string escaped = value;
        escaped.replace(at, 1, special == '\n' ? "\\n" : std::string{'\\', special});
        const std::string text =
            EncodeAs({{"m", "", MetricType::kGauge, {{{{"v", value}}, 1}}}}, Format::kText);
        EXPECT_EQ(text, "# HELP m \n# TYPE m gauge\nm{v=\"" + escaped + "\"} 1\n")
            << "length " << length << ", at " << at;
      }
    }
  }
}

// The text body is sized before it is written, escapes included, so that it is allocated once at
// its final size: with integer values the size is exact.
TEST(EncodeTextTest, TextBodyIsAllocatedOnceAtItsSize) {
  std::vector<MetricFamily> families = {
      {"a", "help \\ with\nescapes", MetricType::kCounter, {{{}, 999999}, {{{"x", "y"}}, -999999}}},
      {"b",
       "",
       MetricType::kGauge,
       {{{{"path", "C:\\dir\\\"x\"\n"}, {"z", ""}}, -0.0}, {{{"q", "\"\"\"\"\"\"\"\"\""}}, 10}}},
  };
  for (int i = 0; i < 1000; ++i) {
    // Each of these label values ends in a line feed, one byte here and two when escaped, so a
    // size that ignored escapes would fall 1000 bytes short on these samples alone.
    families[1].samples.Add({{{"i", std::to_string(i) + "\n"}}, static_cast<double>(-i)});
  }
  std::string out = "prefix";
  Encode(families, Format::kText, out);
  // Spare capacity would mean the string had been sized too large or had grown while it was
  // written.
  EXPECT_EQ(out.capacity(), out.size());
  EXPECT_TRUE(out.starts_with("prefix# HELP a help \\\\ with\\nescapes\n"));
}

TEST(EncodeProtoTest, DelimitedMatchesLibprotobufByteForByte) {
  // Long strings and many samples take every length past one varint byte.
  std::vector<MetricFamily> families = {
      {"swarm_service_info", std::string(300, 'h'), MetricType::kGauge, {}},
      {"c_total", "", MetricType::kCounter, {{{}, 0}}},
      {"u", "untyped", MetricType::kUntyped, {{{{"", ""}}, -kInf}}},
  };
  for (int i = 0; i < 200; ++i) {
    families[0].samples.Add(
        {{{"image", std::string(i, 'i')}, {"service_name", "svc" + std::to_string(i)}}, i * 0.5});
  }
  std::string want;
  for (const pb::MetricFamily& m : ToMessages(families)) {
    const std::string bytes = m.SerializeAsString();
    // Builds the varint length prefix, low seven bits first, with the high bit set on all but the
    // last byte. A length of 300 gives 0xAC, which is 44 with 0x80 added, and then 300 >> 7 = 2.
    // The check for the end comes after the push, so a length of 0 would still write its one byte.
    for (std::size_t n = bytes.size();; n >>= 7) {
      want.push_back(static_cast<char>((n & 0x7F) | (n >= 0x80 ? 0x80 : 0)));
      if (n < 0x80) break;
    }
    want += bytes;
  }
  const std::string got = EncodeAs(families, Format::kProtoDelimited);
  EXPECT_EQ(got, want);

  // And it reads back.
  google::protobuf::io::ArrayInputStream raw(got.data(), static_cast<int>(got.size()));
  google::protobuf::io::CodedInputStream in(&raw);
  std::vector<pb::MetricFamily> decoded;
  std::uint32_t size;
  while (in.ReadVarint32(&size)) {
    // A protobuf message does not mark its own end, so the limit stops the parser after `size`
    // bytes; without it the parse would run on into the next family's length prefix.
    const auto limit = in.PushLimit(static_cast<int>(size));
    ASSERT_TRUE(decoded.emplace_back().ParseFromCodedStream(&in));
    in.PopLimit(limit);
  }
  ASSERT_EQ(decoded.size(), 3u);
  EXPECT_EQ(decoded[0].metric_size(), 200);
  // Sample 7 carries the labels image and service_name in that order, so label(1) is svc7, and its
  // value is 7 * 0.5 = 3.5.
  EXPECT_EQ(decoded[0].metric(7).label(1).value(), "svc7");
  EXPECT_EQ(decoded[0].metric(7).gauge().value(), 3.5);
  EXPECT_EQ(decoded[1].type(), pb::COUNTER);
  EXPECT_TRUE(decoded[1].metric(0).has_counter());
  EXPECT_EQ(decoded[2].metric(0).untyped().value(), -kInf);
}

TEST(EncodeProtoTest, TextForms) {
  const std::vector<MetricFamily> families = {
      {"b", "h \"q\"", MetricType::kGauge, {{{{"x", "caf\xc3\xa9"}}, 1.5}}},
      {"c_total", "c", MetricType::kCounter, {{{}, 2}}},
  };
  EXPECT_EQ(EncodeAs(families, Format::kProtoText),
            "name: \"b\"\n"
            "help: \"h \\\"q\\\"\"\n"
            "type: GAUGE\n"
            "metric {\n"
            "  label {\n"
            "    name: \"x\"\n"
            "    value: \"caf\xc3\xa9\"\n"
            "  }\n"
            "  gauge {\n"
            "    value: 1.5\n"
            "  }\n"
            "}\n"
            "\n"
            "name: \"c_total\"\n"
            "help: \"c\"\n"
            "type: COUNTER\n"
            "metric {\n"
            "  counter {\n"
            "    value: 2\n"
            "  }\n"
            "}\n"
            "\n");
  EXPECT_EQ(EncodeAs(families, Format::kProtoCompactText),
            "name: \"b\" help: \"h \\\"q\\\"\" type: GAUGE metric { label { name: \"x\" value: "
            "\"caf\xc3\xa9\" } gauge { value: 1.5 } }\n"
            "name: \"c_total\" help: \"c\" type: COUNTER metric { counter { value: 2 } }\n");
}

// Both text forms as libprotobuf's TextFormat::Printer (UTF-8 escaping) prints the same messages,
// the single-line form without its last blank, each family followed by a line feed.
TEST(EncodeProtoTest, TextFormsMatchLibprotobuf) {
  const double kNan = std::numeric_limits<double>::quiet_NaN();
  // The explicit length of 5 keeps the zero byte inside the image value; without it the string
  // would end after x. Control characters and bytes that are not valid UTF-8 have to come out as
  // libprotobuf prints them.
  std::vector<MetricFamily> families = {
      {"escapes",
       "help \"q\" 'a' \\ \n\r\t \x01\x1f\x7f caf\xc3\xa9 \xff\xfe",
       MetricType::kGauge,
       {{{{"name", "v\\\"'\n"}, {"image", std::string("x\x00y\x80\x9f", 5)}}, 1}}},
      {"empty_help", "", MetricType::kCounter, {{{}, 0}, {{{"", ""}}, -0.0}}},
      {"no_samples", "h", MetricType::kUntyped, {}},
      {"summary", "s", MetricType::kSummary, {{{}, 2}}},
      {"histogram", "h", MetricType::kHistogram, {{{}, 3}}},
      {"values", "v", MetricType::kGauge, {}},
  };
  // These stress number printing: 0.30000000000000004 needs 17 digits, 5e-324 is the smallest
  // subnormal, and the largest double, both infinities and NaN with either sign are here too.
  for (const double v :
       {0.1, 1.0 / 3, 2.0 / 3, 1e21, 1e-7, 123456789012345678.0, 1e15, 1e16, 0.30000000000000004,
        5e-324, std::numeric_limits<double>::max(), -1.5e-300, 42.0, kInf, -kInf, kNan, -kNan}) {
    families.back().samples.Add({{{"v", "x"}}, v});
  }
  for (const bool single_line : {false, true}) {
    google::protobuf::TextFormat::Printer printer;
    printer.SetSingleLineMode(single_line);
    printer.SetUseUtf8StringEscaping(true);
    std::string want;
    for (const pb::MetricFamily& m : ToMessages(families)) {
      std::string text;
      ASSERT_TRUE(printer.PrintToString(m, &text));
      if (single_line) {
        // Single-line mode ends with a blank. It is checked before it is cut off, so that pop_back
        // can't remove a real character.
        ASSERT_TRUE(text.ends_with(' '));
        text.pop_back();
      }
      // Multi-line text already ends in a line feed, so this one leaves an empty line after each
      // family; in single-line mode it ends the family's only line.
      want += text + "\n";
    }
    EXPECT_EQ(EncodeAs(families, single_line ? Format::kProtoCompactText : Format::kProtoText),
              want)
        << "single_line=" << single_line;
  }
}

TEST(EncodeTextTest, PromtoolAcceptsTheExposition) {
  const char* kPromtool = "/usr/bin/promtool";
  if (!std::filesystem::exists(kPromtool)) GTEST_SKIP() << "promtool is not installed";

  Registry registry;
  ASSERT_TRUE(registry.Register(NewProcessCollector()));
  const auto info =
      MakeDesc("swarm_service_info", "Information about each service", {"service_name", "image"});
  const auto build = MakeDesc("exporter_build_info", "exporter build info\\ with \"quotes\"\n",
                              {"version", "revision", "branch", "goversion"});
  ASSERT_TRUE(registry.Register(std::make_shared<FixedCollector>(std::vector{
      Gauge(info, {{"service_name", "web"}, {"image", "shop-web:1.25"}}, 1),
      Gauge(info, {{"service_name", "we\"ird\\\nname"}, {"image", "caf\xc3\xa9@sha256:00"}}, 1),
      Gauge(build, {{"version", "1.0.0"}, {"revision", ""}, {"branch", ""}, {"goversion", "g"}}, 1),
  })));
  const GatherResult gathered = GatherOnce(registry);
  ASSERT_FALSE(gathered.error);

  // The process id keeps test processes that run at the same time from sharing a file.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("prom_test_" + std::to_string(getpid()) + ".txt");
  // The stream is a temporary, destroyed at the end of this statement, which flushes and closes
  // the file before promtool reads it.
  std::ofstream(file) << EncodeAs(gathered.families, Format::kText);
  const std::string command =
      std::string(kPromtool) + " check metrics < " + file.string() + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[512];
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  // The pipe has been read to its end by now; pclose waits for the command and returns its status,
  // 0 when promtool accepted the text.
  const int status = pclose(pipe);
  std::filesystem::remove(file);
  EXPECT_EQ(status, 0) << output;
}

}  // namespace
}  // namespace brannock::prom
