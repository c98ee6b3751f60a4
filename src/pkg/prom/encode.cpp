// The exposition encoders behind Encode (declared in exposition.h): the text format 0.0.4 and the
// three Protocol Buffers forms of io.prometheus.client.MetricFamily.

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "pkg/prom/exposition.h"
#include "pkg/prom/go_text.h"
#include "pkg/prom/proto_text.h"

namespace brannock::prom {
namespace {

// A mask with the high bit set in every byte of `word` that is zero (exact for the lowest such
// byte; bytes above it may be flagged falsely, which the caller never looks at).
constexpr std::uint64_t ZeroBytes(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  return (word - kOnes) & ~word & kHighs;
}

// Offset of the first of `s`'s bytes that is one of `kSpecials` (none of them zero); s.size()
// when there is none. Eight bytes at a time, the last word padded with zero bytes: label values
// are long and rarely hold one, and this scan is most of what writing them costs.
template <char... kSpecials>
std::size_t FindSpecial(std::string_view s) {
  static_assert(std::endian::native == std::endian::little && ((kSpecials != 0) && ...));
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  const auto first_hit = [](std::uint64_t word) {
    const std::uint64_t hits =
        (ZeroBytes(word ^ (kOnes * static_cast<unsigned char>(kSpecials))) | ...);
    return hits == 0 ? 8 : static_cast<std::size_t>(std::countr_zero(hits)) / 8;
  };
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, sizeof word);
    if (const std::size_t at = first_hit(word); at < 8) return i + at;
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, s.data() + i, s.size() - i);
  return std::min(s.size(), i + first_hit(tail));
}

// How many of `s`'s bytes are one of `kSpecials`.
template <char... kSpecials>
std::size_t CountSpecial(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t at = FindSpecial<kSpecials...>(s); at < s.size();
       at = FindSpecial<kSpecials...>(s)) {
    ++count;
    s.remove_prefix(at + 1);
  }
  return count;
}

// `s` with each of `kSpecials` (some of backslash, double quote and line feed) escaped: HELP
// texts escape backslash and line feed, label values all three. Most strings have none and go out
// in one append.
template <char... kSpecials>
void AppendTextEscaped(std::string& out, std::string_view s) {
  for (;;) {
    const std::size_t at = FindSpecial<kSpecials...>(s);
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

// Length of a sample value as AppendSampleValue writes it: exact for integers below a million in
// magnitude (every count the program exports), else the longest form AppendGoFloat writes
// ("-1.2345678901234567e-308").
std::size_t SampleValueSize(double v) {
  constexpr std::size_t kLongest = 24;
  if (v == 0) return 1;  // "0", for negative zero too
  if (!(std::fabs(v) < 1e6) || v != std::trunc(v)) return kLongest;
  std::size_t size = v < 0 ? 1 : 0;
  for (auto n = static_cast<std::int64_t>(std::fabs(v)); n > 0; n /= 10) ++size;
  return size;
}

// The size of the text exposition of `families`: exact, escapes included, except that values
// other than integers below a million get room for their longest form (and that label values of
// duplicates a gather dropped still count). The body is allocated once and never grows.
std::size_t TextSize(const std::vector<MetricFamily>& families) {
  std::size_t size = 0;
  for (const MetricFamily& family : families) {
    // "# HELP " name " " help "\n# TYPE " name " " type "\n"
    size += 7 + family.name.size() + 1 + family.help.size() +
            CountSpecial<'\\', '\n'>(family.help) + 8 + family.name.size() + 1 +
            TypeInfo(family.type).text_name.size() + 1;
    // The label values of all samples, escapes included, in one scan of the family's buffer.
    const std::string_view values = family.samples.label_values();
    size += values.size() + CountSpecial<'\\', '"', '\n'>(values);
    for (const SampleRef sample : family.samples) {
      // name ["{" label="value" ("," label="value")* "}"] " " value "\n"
      size += family.name.size() + 1 + SampleValueSize(sample.value()) + 1;
      if (sample.size() == 0) continue;
      size += 2 + (sample.size() - 1);
      for (const std::string& name : sample.label_names()) size += name.size() + 3;
    }
  }
  return size;
}

// Sample values as AppendGoFloat writes them, except that 0 (negative zero too), 1 and -1 are
// written as plain integers.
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
  out.reserve(out.size() + TextSize(families));
  for (const MetricFamily& family : families) {
    out += "# HELP ";
    out += family.name;
    out.push_back(' ');
    AppendTextEscaped<'\\', '\n'>(out, family.help);
    out += "\n# TYPE ";
    out += family.name;
    out.push_back(' ');
    out += TypeInfo(family.type).text_name;
    out.push_back('\n');
    for (const SampleRef sample : family.samples) {
      out += family.name;
      if (sample.size() > 0) {
        out.push_back('{');
        for (std::size_t i = 0; i < sample.size(); ++i) {
          if (i > 0) out.push_back(',');
          out += sample.label_name(i);
          out += "=\"";
          AppendTextEscaped<'\\', '"', '\n'>(out, sample.label_value(i));
          out.push_back('"');
        }
        out.push_back('}');
      }
      out.push_back(' ');
      AppendSampleValue(out, sample.value());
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

// The key of a Metric's value field, a length-delimited message.
char ValueFieldKey(MetricType type) {
  return static_cast<char>(TypeInfo(type).value_field_number << 3 | 2);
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

std::size_t LabelSize(SampleRef sample, std::size_t i) {
  return FieldSize(sample.label_name(i).size()) + FieldSize(sample.label_value(i).size());
}

std::size_t MetricSize(SampleRef sample) {
  std::size_t size = FieldSize(kValueMessageSize);
  for (std::size_t i = 0; i < sample.size(); ++i) size += FieldSize(LabelSize(sample, i));
  return size;
}

// Size of a family's MetricFamily message, without its length prefix.
std::size_t FamilySize(const MetricFamily& family) {
  std::size_t size = FieldSize(family.name.size()) + FieldSize(family.help.size()) + 2;
  for (const SampleRef sample : family.samples) size += FieldSize(MetricSize(sample));
  return size;
}

void AppendDelimitedFamily(const MetricFamily& family, std::size_t size, std::string& out) {
  AppendVarint(out, size);
  AppendBytesField(out, kFamilyName, family.name);
  AppendBytesField(out, kFamilyHelp, family.help);
  out.push_back(kFamilyType);
  out.push_back(static_cast<char>(family.type));
  const char value_field = ValueFieldKey(family.type);
  for (const SampleRef sample : family.samples) {
    out.push_back(kFamilyMetric);
    AppendVarint(out, MetricSize(sample));
    for (std::size_t i = 0; i < sample.size(); ++i) {
      out.push_back(kMetricLabel);
      AppendVarint(out, LabelSize(sample, i));
      AppendBytesField(out, kLabelName, sample.label_name(i));
      AppendBytesField(out, kLabelValue, sample.label_value(i));
    }
    out.push_back(value_field);
    out.push_back(static_cast<char>(kValueMessageSize));
    out.push_back(kValue);
    const auto bits = std::bit_cast<std::uint64_t>(sample.value());
    for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<char>(bits >> shift));
  }
}

// The protobuf text forms, written directly in the layout libprotobuf's TextFormat::Printer makes
// with UTF-8 string escaping: fields in number order, set fields only; the multi-line form indents
// two blanks per level and ends every field with a line feed, the single-line form ends every field
// and closing brace with a blank.
class ProtoTextWriter {
 public:
  ProtoTextWriter(std::string& out, bool single_line) : out_(out), single_line_(single_line) {}

  void Family(const MetricFamily& family) {
    StringField("name", family.name);
    StringField("help", family.help);
    Field("type");
    out_ += TypeInfo(family.type).proto_name;
    EndField();
    const std::string_view value_field = TypeInfo(family.type).value_field;
    for (const SampleRef sample : family.samples) {
      Open("metric");
      for (std::size_t i = 0; i < sample.size(); ++i) {
        Open("label");
        StringField("name", sample.label_name(i));
        StringField("value", sample.label_value(i));
        Close();
      }
      Open(value_field);
      Field("value");
      AppendDouble(sample.value());
      EndField();
      Close();
      Close();
    }
  }

 private:
  void Indent() {
    if (!single_line_) out_.append(2 * depth_, ' ');
  }

  void Field(std::string_view name) {
    Indent();
    out_ += name;
    out_ += ": ";
  }

  void EndField() { out_.push_back(single_line_ ? ' ' : '\n'); }

  void Open(std::string_view name) {
    Indent();
    out_ += name;
    out_ += single_line_ ? " { " : " {\n";
    ++depth_;
  }

  void Close() {
    --depth_;
    Indent();
    out_ += single_line_ ? "} " : "}\n";
  }

  void StringField(std::string_view name, std::string_view value) {
    Field(name);
    AppendProtoQuotedUtf8(out_, value);
    EndField();
  }

  // %.15g when that reads back as the same double, else %.17g; inf, -inf and nan (of either sign)
  // by name.
  void AppendDouble(double v) {
    if (std::isnan(v)) {
      out_ += "nan";
      return;
    }
    if (std::isinf(v)) {
      out_ += v > 0 ? "inf" : "-inf";
      return;
    }
    char buf[32];
    auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 15).ptr;
    double back = 0;
    std::from_chars(buf, end, back);
    if (back != v)
      end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 17).ptr;
    out_.append(buf, end);
  }

  std::string& out_;
  const bool single_line_;
  std::size_t depth_ = 0;
};

// Each family in a protobuf text form, then a line feed: one line per family in the single-line
// form (its last blank dropped), indented lines and a blank line after each family otherwise.
void EncodeProtoText(const std::vector<MetricFamily>& families, bool single_line,
                     std::string& out) {
  ProtoTextWriter writer(out, single_line);
  for (const MetricFamily& family : families) {
    writer.Family(family);
    if (single_line && out.ends_with(' ')) out.pop_back();
    out.push_back('\n');
  }
}

}  // namespace

void Encode(const std::vector<MetricFamily>& families, Format format, std::string& out) {
  switch (format) {
    case Format::kText:
      EncodeText(families, out);
      break;
    case Format::kProtoDelimited: {
      std::vector<std::size_t> sizes;
      sizes.reserve(families.size());
      std::size_t total = out.size();
      for (const MetricFamily& family : families) {
        sizes.push_back(FamilySize(family));
        total += VarintSize(sizes.back()) + sizes.back();
      }
      out.reserve(total);
      for (std::size_t i = 0; i < families.size(); ++i) {
        AppendDelimitedFamily(families[i], sizes[i], out);
      }
      break;
    }
    case Format::kProtoText:
      EncodeProtoText(families, false, out);
      break;
    case Format::kProtoCompactText:
      EncodeProtoText(families, true, out);
      break;
  }
}

}  // namespace brannock::prom
