// The exposition encoders behind Encode (declared in exposition.h): the text format 0.0.4 and the
// three Protocol Buffers forms of io.prometheus.client.MetricFamily.

#include <google/protobuf/text_format.h>

#include <bit>
#include <cstdint>
#include <cstring>

#include "metrics.pb.h"
#include "pkg/prom/exposition.h"
#include "pkg/prom/go_text.h"

namespace brannock::prom {
namespace {

namespace pb = io::prometheus::client;

const char* TypeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kSummary:
      return "summary";
    case MetricType::kUntyped:
      return "untyped";
    case MetricType::kHistogram:
      return "histogram";
  }
  return "untyped";
}

// Offset of the first byte of `s` that `special` selects; s.size() when there is none. A plain
// loop: string_view::find_first_of calls memchr once per byte scanned.
template <class Special>
std::size_t FindSpecial(std::string_view s, Special special) {
  std::size_t i = 0;
  while (i < s.size() && !special(s[i])) ++i;
  return i;
}

// HELP text: backslash and line feed escaped.
void AppendEscapedHelp(std::string& out, std::string_view s) {
  for (;;) {
    const std::size_t at = FindSpecial(s, [](char c) { return c == '\\' || c == '\n'; });
    out.append(s.substr(0, at));
    if (at == s.size()) return;
    out += s[at] == '\\' ? "\\\\" : "\\n";
    s.remove_prefix(at + 1);
  }
}

// Label values: backslash, double quote and line feed escaped. Most values have none of them and
// go out in one append.
void AppendEscapedValue(std::string& out, std::string_view s) {
  for (;;) {
    const std::size_t at =
        FindSpecial(s, [](char c) { return c == '\\' || c == '"' || c == '\n'; });
    out.append(s.substr(0, at));
    if (at == s.size()) return;
    switch (s[at]) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        out += "\\n";
        break;
    }
    s.remove_prefix(at + 1);
  }
}

// About the size of the text exposition of `families`, so that the body is allocated once:
// unescaped names, labels and punctuation, and room for a value of typical length.
std::size_t TextSizeHint(const std::vector<MetricFamily>& families) {
  constexpr std::size_t kValueRoom = 24;  // " " + a %g value + "\n", with margin
  std::size_t size = 0;
  for (const MetricFamily& family : families) {
    size += 2 * family.name.size() + family.help.size() + 32;
    for (const Sample& sample : family.samples) {
      size += family.name.size() + kValueRoom + 2;
      for (const LabelPair& label : sample.labels)
        size += label.name.size() + label.value.size() + 4;
    }
  }
  return size;
}

// Sample values: Go's shortest %g, except that 0 (negative zero too), 1 and -1 are written as
// plain integers.
void AppendSampleValue(std::string& out, double v) {
  if (v == 0) {
    out.push_back('0');
  } else if (v == 1) {
    out.push_back('1');
  } else if (v == -1) {
    out += "-1";
  } else {
    AppendGoFloat(out, v);
  }
}

void EncodeText(const std::vector<MetricFamily>& families, std::string& out) {
  out.reserve(out.size() + TextSizeHint(families));
  for (const MetricFamily& family : families) {
    out += "# HELP ";
    out += family.name;
    out.push_back(' ');
    AppendEscapedHelp(out, family.help);
    out += "\n# TYPE ";
    out += family.name;
    out.push_back(' ');
    out += TypeName(family.type);
    out.push_back('\n');
    for (const Sample& sample : family.samples) {
      out += family.name;
      if (!sample.labels.empty()) {
        out.push_back('{');
        for (std::size_t i = 0; i < sample.labels.size(); ++i) {
          if (i > 0) out.push_back(',');
          out += sample.labels[i].name;
          out += "=\"";
          AppendEscapedValue(out, sample.labels[i].value);
          out.push_back('"');
        }
        out.push_back('}');
      }
      out.push_back(' ');
      AppendSampleValue(out, sample.value);
      out.push_back('\n');
    }
  }
}

// Binary wire form, written directly: the messages are small and fixed in shape, and building
// libprotobuf messages first costs an allocation per string.

// Field keys: field number << 3 | wire type (0 varint, 1 fixed64, 2 length-delimited).
constexpr char kFamilyName = 0x0A, kFamilyHelp = 0x12, kFamilyType = 0x18, kFamilyMetric = 0x22;
constexpr char kMetricLabel = 0x0A;
constexpr char kLabelName = 0x0A, kLabelValue = 0x12;
constexpr char kValue = 0x09;

// Metric's value field by family type: gauge = 2, counter = 3, untyped = 5.
char ValueField(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return 0x1A;
    case MetricType::kGauge:
      return 0x12;
    default:
      return 0x2A;
  }
}

std::size_t VarintSize(std::uint64_t v) { return v < 0x80 ? 1 : (std::bit_width(v) + 6) / 7; }

void AppendVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Key, length and bytes of a length-delimited field.
std::size_t FieldSize(std::size_t length) { return 1 + VarintSize(length) + length; }

void AppendBytesField(std::string& out, char key, std::string_view bytes) {
  out.push_back(key);
  AppendVarint(out, bytes.size());
  out.append(bytes);
}

constexpr std::size_t kValueMessageSize = 9;  // key + little-endian double

std::size_t LabelSize(const LabelPair& label) {
  return FieldSize(label.name.size()) + FieldSize(label.value.size());
}

std::size_t MetricSize(const Sample& sample) {
  std::size_t size = FieldSize(kValueMessageSize);
  for (const LabelPair& label : sample.labels) size += FieldSize(LabelSize(label));
  return size;
}

void AppendDelimitedFamily(const MetricFamily& family, std::string& out) {
  std::size_t size = FieldSize(family.name.size()) + FieldSize(family.help.size()) + 2;
  for (const Sample& sample : family.samples) size += FieldSize(MetricSize(sample));
  AppendVarint(out, size);
  AppendBytesField(out, kFamilyName, family.name);
  AppendBytesField(out, kFamilyHelp, family.help);
  out.push_back(kFamilyType);
  out.push_back(static_cast<char>(family.type));
  const char value_field = ValueField(family.type);
  for (const Sample& sample : family.samples) {
    out.push_back(kFamilyMetric);
    AppendVarint(out, MetricSize(sample));
    for (const LabelPair& label : sample.labels) {
      out.push_back(kMetricLabel);
      AppendVarint(out, LabelSize(label));
      AppendBytesField(out, kLabelName, label.name);
      AppendBytesField(out, kLabelValue, label.value);
    }
    out.push_back(value_field);
    out.push_back(static_cast<char>(kValueMessageSize));
    out.push_back(kValue);
    const auto bits = std::bit_cast<std::uint64_t>(sample.value);
    for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<char>(bits >> shift));
  }
}

pb::MetricFamily ToMessage(const MetricFamily& family) {
  pb::MetricFamily message;
  message.set_name(family.name);
  message.set_help(family.help);
  message.set_type(static_cast<pb::MetricType>(family.type));
  for (const Sample& sample : family.samples) {
    pb::Metric* metric = message.add_metric();
    for (const LabelPair& label : sample.labels) {
      pb::LabelPair* pair = metric->add_label();
      pair->set_name(label.name);
      pair->set_value(label.value);
    }
    switch (family.type) {
      case MetricType::kCounter:
        metric->mutable_counter()->set_value(sample.value);
        break;
      case MetricType::kGauge:
        metric->mutable_gauge()->set_value(sample.value);
        break;
      default:
        metric->mutable_untyped()->set_value(sample.value);
        break;
    }
  }
  return message;
}

// Each family in the protobuf text format, one line or indented lines, then a line feed. Label
// values and help texts keep their UTF-8 characters.
void EncodeProtoText(const std::vector<MetricFamily>& families, bool single_line,
                     std::string& out) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(single_line);
  printer.SetUseUtf8StringEscaping(true);
  std::string text;
  for (const MetricFamily& family : families) {
    printer.PrintToString(ToMessage(family), &text);
    if (single_line && !text.empty() && text.back() == ' ') text.pop_back();
    out += text;
    out.push_back('\n');
  }
}

}  // namespace

void Encode(const std::vector<MetricFamily>& families, Format format, std::string& out) {
  switch (format) {
    case Format::kText:
      EncodeText(families, out);
      break;
    case Format::kProtoDelimited:
      out.reserve(out.size() + TextSizeHint(families));  // the wire form is a little smaller
      for (const MetricFamily& family : families) AppendDelimitedFamily(family, out);
      break;
    case Format::kProtoText:
      EncodeProtoText(families, false, out);
      break;
    case Format::kProtoCompactText:
      EncodeProtoText(families, true, out);
      break;
  }
}

}  // namespace brannock::prom
