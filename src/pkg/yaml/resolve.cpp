#include "pkg/yaml/resolve.h"

#include <array>
#include <limits>

#include "pkg/units/number.h"

namespace brannock::yaml {
namespace {

using Type = Resolved::Type;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

Resolved Make(std::string_view tag, Type type) {
  Resolved r;
  r.tag = tag;
  r.type = type;
  return r;
}

Resolved Text(std::string_view tag, std::string_view text) {
  Resolved r = Make(tag, Type::kString);
  r.text = text;
  return r;
}

// The plain scalars that resolve by table: booleans, nulls, infinities and NaN.
std::optional<Resolved> FromTable(std::string_view in) {
  static constexpr std::string_view kTrue[] = {"y",    "Y",    "yes", "Yes", "YES", "true",
                                               "True", "TRUE", "on",  "On",  "ON"};
  static constexpr std::string_view kFalse[] = {"n",     "N",     "no",  "No",  "NO", "false",
                                                "False", "FALSE", "off", "Off", "OFF"};
  static constexpr std::string_view kNull[] = {"", "~", "null", "Null", "NULL"};
  for (auto s : kTrue) {
    if (in == s) {
      Resolved r = Make(kBoolTag, Type::kBool);
      r.boolean = true;
      return r;
    }
  }
  for (auto s : kFalse) {
    if (in == s) return Make(kBoolTag, Type::kBool);
  }
  for (auto s : kNull) {
    if (in == s) return Make(kNullTag, Type::kNull);
  }
  auto float_value = [](double v) {
    Resolved r = Make(kFloatTag, Type::kFloat);
    r.floating = v;
    return r;
  };
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (in == ".nan" || in == ".NaN" || in == ".NAN") {
    return float_value(std::numeric_limits<double>::quiet_NaN());
  }
  if (in == ".inf" || in == ".Inf" || in == ".INF" || in == "+.inf" || in == "+.Inf" ||
      in == "+.INF") {
    return float_value(kInf);
  }
  if (in == "-.inf" || in == "-.Inf" || in == "-.INF") return float_value(-kInf);
  return std::nullopt;
}

// An unsigned 64-bit number in `base`, digits only (letters for digits from 10 up, in either
// case); nullopt for any other byte, a digit outside the base or a value past 2^64 - 1. Base 0
// takes it from a prefix: 0b or 0B binary, 0o or 0O octal, 0x or 0X hexadecimal, a leading 0
// octal, else decimal. (Go's strconv.ParseUint(s, base, 64).)
std::optional<std::uint64_t> ParseUint(std::string_view s, int base) {
  if (s.empty()) return std::nullopt;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  }
  const auto max = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t cutoff = max / static_cast<std::uint64_t>(base) + 1;
  std::uint64_t n = 0;
  for (char c : s) {
    int digit;
    if (IsDigit(c)) {
      digit = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      digit = Lower(c) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    if (digit >= base || n >= cutoff) return std::nullopt;
    n *= static_cast<std::uint64_t>(base);
    std::uint64_t n1 = n + static_cast<std::uint64_t>(digit);
    if (n1 < n) return std::nullopt;
    n = n1;
  }
  return n;
}

// A signed 64-bit number: an optional sign, then ParseUint's digits with the base from their
// prefix; nullopt when the value falls outside -2^63 to 2^63 - 1. (Go's strconv.ParseInt(s, 0,
// 64).)
std::optional<std::int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto u = ParseUint(s, 0);
  constexpr std::uint64_t kCutoff = std::uint64_t{1} << 63;
  if (!u || (!neg && *u >= kCutoff) || (neg && *u > kCutoff)) return std::nullopt;
  return neg ? static_cast<std::int64_t>(~*u + 1) : static_cast<std::int64_t>(*u);
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool IsYamlStyleFloat(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// Reads a number of one digit, or of two when `fixed` or when a second digit follows, off the
// front of `s`. (Go's time.Parse reads a date's fields so.)
bool GetNum(std::string_view& s, bool fixed, int& value) {
  if (s.empty() || !IsDigit(s[0])) return false;
  if (s.size() < 2 || !IsDigit(s[1])) {
    if (fixed) return false;
    value = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  value = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

int DaysIn(int month, int year) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) return 29;
  return kDays[static_cast<std::size_t>(month - 1)];
}

// Whether `s` is a time in one of the layouts a YAML timestamp may take (in Go's layout notation,
// the ones yaml.v2 tries with Go's time.Parse):
//   "2006-1-2T15:4:5.999999999Z07:00", the same with 't', "2006-1-2 15:4:5.999999999", "2006-1-2".
bool ParsesWithLayout(std::string_view s, char separator, bool time, bool zone) {
  int year = 0;
  int month = 0;
  int day = 0;
  for (int i = 0; i < 4; ++i) year = year * 10 + (s[static_cast<std::size_t>(i)] - '0');
  s.remove_prefix(4);
  auto literal = [&](char c) {
    if (c == ' ') {
      // A blank in the layout matches one or more blanks.
      if (!s.empty() && s[0] != ' ') return false;
      while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
      return true;
    }
    if (s.empty() || s[0] != c) return false;
    s.remove_prefix(1);
    return true;
  };
  if (!literal('-') || !GetNum(s, false, month) || month < 1 || month > 12) return false;
  if (!literal('-') || !GetNum(s, false, day)) return false;
  if (time) {
    int hour = 0;
    int minute = 0;
    int second = 0;
    if (!literal(separator) || !GetNum(s, false, hour) || hour >= 24) return false;
    if (!literal(':') || !GetNum(s, false, minute) || minute >= 60) return false;
    if (!literal(':') || !GetNum(s, false, second) || second >= 60) return false;
    // Fractional seconds are optional: a point or comma and any number of digits.
    if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && IsDigit(s[1])) {
      s.remove_prefix(1);
      while (!s.empty() && IsDigit(s[0])) s.remove_prefix(1);
    }
    if (zone) {
      if (!s.empty() && s[0] == 'Z') {
        s.remove_prefix(1);
      } else {
        if (s.size() < 6 || s[3] != ':' || (s[0] != '+' && s[0] != '-')) return false;
        std::string_view hh = s.substr(1, 2);
        std::string_view mm = s.substr(4, 2);
        int zone_hour = 0;
        int zone_minute = 0;
        if (!GetNum(hh, true, zone_hour) || !GetNum(mm, true, zone_minute)) return false;
        if (zone_hour > 24 || zone_minute > 60) return false;
        s.remove_prefix(6);
      }
    }
  }
  if (!s.empty()) return false;
  return day >= 1 && day <= DaysIn(month, year);
}

bool IsTimestamp(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && IsDigit(s[i])) ++i;
  if (i != 4 || i == s.size() || s[i] != '-') return false;
  return ParsesWithLayout(s, 'T', true, true) || ParsesWithLayout(s, 't', true, true) ||
         ParsesWithLayout(s, ' ', true, false) || ParsesWithLayout(s, ' ', false, false);
}

bool IsResolvableTag(std::string_view tag) {
  return tag.empty() || tag == kStrTag || tag == kBoolTag || tag == kIntTag || tag == kFloatTag ||
         tag == kNullTag || tag == kTimestampTag;
}

// What a plain scalar's first character says it may be: 'S' sign, 'D' digit, 'M' a table entry,
// '.' a float, 0 plain text.
char Hint(std::string_view in) {
  if (in.empty()) return 'N';
  char c = in[0];
  if (c == '+' || c == '-') return 'S';
  if (IsDigit(c)) return 'D';
  if (std::string_view("yYnNtTfFoO~").find(c) != std::string_view::npos) return 'M';
  if (c == '.') return '.';
  return 0;
}

Resolved ResolveText(std::string_view tag, std::string_view in) {
  const char hint = Hint(in);
  if (hint == 0 || tag == kStrTag || tag == kBinaryTag) return Text(kStrTag, in);
  if (auto r = FromTable(in)) return *r;
  auto float_value = [](double v) {
    Resolved r = Make(kFloatTag, Type::kFloat);
    r.floating = v;
    return r;
  };
  if (hint == '.') {
    if (auto f = units::ParseFloat(in)) return float_value(*f);
  } else if (hint == 'D' || hint == 'S') {
    if ((tag.empty() || tag == kTimestampTag) && IsTimestamp(in)) {
      Resolved r = Make(kTimestampTag, Type::kTimestamp);
      r.text = in;
      return r;
    }
    std::string plain;
    for (char c : in) {
      if (c != '_') plain.push_back(c);
    }
    if (auto i = ParseInt(plain)) {
      Resolved r = Make(kIntTag, Type::kInt);
      r.integer = *i;
      return r;
    }
    if (auto u = ParseUint(plain, 0)) {
      Resolved r = Make(kIntTag, Type::kUint);
      r.unsigned_integer = *u;
      return r;
    }
    if (IsYamlStyleFloat(plain)) {
      if (auto f = units::ParseFloat(plain)) return float_value(*f);
    }
  }
  return Text(kStrTag, in);
}

// Standard base64 (RFC 4648 section 4: A-Z a-z 0-9 + /), padded with '=' to whole groups of four;
// CR and LF are skipped. (Go's base64.StdEncoding.DecodeString.)
std::optional<std::string> DecodeBase64(std::string_view in) {
  std::string clean;
  for (char c : in) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (IsDigit(c)) return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = clean[i + static_cast<std::size_t>(j)];
      if (c == '=') {
        // Padding only in the last two places of the last group, and nothing but padding after it.
        if (!last || j < 2) return std::nullopt;
        ++pad;
        v[j] = 0;
        continue;
      }
      if (pad > 0 || (v[j] = value(c)) < 0) return std::nullopt;
    }
    std::uint32_t bits = static_cast<std::uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out.push_back(static_cast<char>(bits >> 16));
    if (pad < 2) out.push_back(static_cast<char>(bits >> 8 & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(bits & 0xFF));
  }
  return out;
}

}  // namespace

std::string ShortTag(std::string_view tag) {
  if (tag.starts_with(kLongTagPrefix)) return "!!" + std::string(tag.substr(kLongTagPrefix.size()));
  return std::string(tag);
}

bool IsMergeKey(const Node& node) {
  return node.kind == NodeKind::kScalar && node.value == "<<" &&
         (node.implicit || node.tag == kMergeTag);
}

Resolved Resolve(const Node& n) {
  if (n.tag.empty() && !n.implicit) return Text(kStrTag, n.value);
  const std::string_view tag = n.tag;
  Resolved r;
  if (!IsResolvableTag(tag)) {
    r = Text(tag, n.value);
  } else {
    r = ResolveText(tag, n.value);
    // An explicit tag has to agree with what the text reads as; an integer may stand for a float.
    if (!tag.empty() && tag != r.tag && tag != kStrTag) {
      if (tag == kFloatTag && r.type == Type::kInt) {
        r.tag = kFloatTag;
        r.type = Type::kFloat;
        r.floating = static_cast<double>(r.integer);
      } else {
        r.fatal = "cannot decode " + ShortTag(r.tag) + " `" + n.value + "` as a " + ShortTag(tag);
      }
    }
  }
  if (r.tag == kBinaryTag) {
    auto data = DecodeBase64(r.text);
    if (!data) {
      r.fatal = "!!binary value contains invalid base64 data";
    } else {
      r.text = std::move(*data);
    }
  }
  return r;
}

}  // namespace brannock::yaml
