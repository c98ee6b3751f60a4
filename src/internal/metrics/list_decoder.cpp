#include "internal/metrics/list_decoder.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>

#include "pkg/units/timestamp.h"
#include "pkg/units/utf8.h"

namespace brannock::metrics {
namespace {

namespace json = boost::json;
using boost::system::error_code;

// JSON kinds, as Go's type errors name them.
enum class Kind : std::uint8_t { kString, kNumber, kBool, kArray, kObject };

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kString:
      return "string";
    case Kind::kNumber:
      return "number";
    case Kind::kBool:
      return "bool";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "";
}

// For each JsonKind, in its order: the JSON kind that fills such a member, and the Go type that
// type errors name.
struct KindOfMember {
  Kind json;
  std::string_view go_type;
};
constexpr KindOfMember kMemberKinds[] = {
    {Kind::kString, "string"}, {Kind::kNumber, "uint64"}, {Kind::kNumber, "int64"},
    {Kind::kBool, "bool"},     {Kind::kObject, "object"},
};
static_assert(std::size(kMemberKinds) == static_cast<std::size_t>(JsonKind::kObject) + 1);

constexpr const KindOfMember& Describe(JsonKind kind) {
  return kMemberKinds[static_cast<std::size_t>(kind)];
}

// Keeps valid UTF-8 as given and replaces each byte that is not part of a valid sequence with
// U+FFFD, as the engine's own clients (Go's encoding/json) read its strings.
void MakeValidUtf8(std::string& s) {
  if (units::IsValidUtf8(s)) return;
  std::string out;
  out.reserve(s.size() + 8);
  for (std::string_view rest = s; !rest.empty();) {
    const auto [r, size] = units::DecodeRune(rest);
    if (size == 1 && r == 0xFFFD) {
      out += "\xef\xbf\xbd";
    } else {
      out.append(rest.substr(0, static_cast<std::size_t>(size)));
    }
    rest.remove_prefix(static_cast<std::size_t>(size));
  }
  s = std::move(out);
}

// Where the value now starting goes (a Target): nowhere (skipped data, or a member not read), the
// body's value, one element of the list, or a kept member, by its index in the schema (from 0).
// One int holds both the place and the member, so that the test every skipped event makes is a
// single comparison.
using Target = int;
constexpr int kSkip = -3;
constexpr int kList = -2;
constexpr int kElement = -1;

// The schema as the handler walks it: the keys read in each object being read, the element's
// (kElement) and each kept object member's, with the member each names.
struct Tree {
  explicit Tree(const ListSchema& schema) : schema(schema), children(schema.members.size() + 1) {
    for (std::size_t i = 0; i < schema.members.size(); ++i) {
      const ListMember& member = schema.members[i];
      const bool own_key = !member.key.empty();
      const auto dot = own_key ? member.path.size() : member.path.rfind('.');
      int parent = kElement;
      if (dot != std::string_view::npos) {
        const auto it =
            std::ranges::find(schema.members, member.path.substr(0, dot), &ListMember::path);
        parent = static_cast<int>(it - schema.members.begin());
      }
      const std::string_view key = own_key ? member.key : member.path.substr(dot + 1);
      children[static_cast<std::size_t>(parent + 1)].push_back({key, static_cast<int>(i)});
      longest_key = std::max(longest_key, key.size());
    }
  }

  // The member named `key` in the object of `parent`; kSkip for one not read.
  int Match(int parent, std::string_view key) const {
    for (const Child& child : children[static_cast<std::size_t>(parent + 1)]) {
      if (child.key == key) return child.member;
    }
    return kSkip;
  }

  struct Child {
    std::string_view key;
    int member;
  };
  const ListSchema& schema;
  std::vector<std::vector<Child>> children;  // by parent + 1
  std::size_t longest_key = 0;
};

// The basic_parser's handler. Almost every event of a record falls inside a container that is
// not read (labels, resources, endpoint...) or is a member that is not read: `target_` is kSkip
// then, and each callback tests only that and returns. Only keys of the objects being read are
// compared.
class Handler final {
 public:
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  Handler(const ListSchema& schema, const ListRecords& records)
      : tree_(schema), records_(records) {}

  std::string error;  // set when a member has the wrong type

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_array_begin(error_code& ec) {
    if (target_ == kSkip) {
      ++skip_;
      return true;
    }
    if (target_ != kList) return TypeError(Kind::kArray, ec);
    contexts_.push_back(kList);
    target_ = kElement;
    return true;
  }
  bool on_object_begin(error_code& ec) {
    if (target_ == kSkip) {
      ++skip_;
      return true;
    }
    if (!Expect(Kind::kObject, ec)) return false;
    if (target_ == kElement) {
      record_ = records_.begin(records_.owner);
    } else {
      Apply(ListValue{.event = ListValue::Event::kObject, .text = {}});
    }
    contexts_.push_back(target_);
    target_ = kSkip;
    return true;
  }
  bool on_array_end(std::size_t, error_code&) { return EndContainer(); }
  bool on_object_end(std::size_t, error_code&) { return EndContainer(); }

  bool on_key_part(json::string_view s, std::size_t, error_code&) {
    if (skip_ == 0) AppendKey(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, error_code&) {
    if (skip_ > 0) return true;
    if (key_size_ == 0) {  // the whole key in one piece, as nearly always
      target_ = tree_.Match(contexts_.back(), std::string_view(s.data(), s.size()));
      return true;
    }
    AppendKey(s);
    target_ = key_size_ > key_.size() ? kSkip : tree_.Match(contexts_.back(), key_);
    key_.clear();
    key_size_ = 0;
    return true;
  }

  // A string's type is checked at its end, where the parser has read all of it: a fault inside it
  // comes first however the body's pieces fall.
  bool on_string_part(json::string_view s, std::size_t, error_code&) {
    if (target_ < 0 || KindOf(target_) != JsonKind::kString) return true;
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, error_code& ec) {
    if (target_ == kSkip) return true;
    if (!Expect(Kind::kString, ec)) return false;
    text_.append(s.data(), s.size());
    MakeValidUtf8(text_);
    ListValue value{.event = ListValue::Event::kString, .text = std::move(text_)};
    text_.clear();
    Apply(value);
    ValueDone();
    return true;
  }

  bool on_number_part(json::string_view s, error_code&) {
    // Only the text of a kept number is gathered, for its error text.
    if (target_ >= 0 && IsNumber(KindOf(target_))) AppendNumber(s);
    return true;
  }
  bool on_int64(std::int64_t v, json::string_view s, error_code& ec) {
    if (target_ == kSkip) return true;
    return Number(
        v, v >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(v)) : std::nullopt, s,
        ec);
  }
  bool on_uint64(std::uint64_t v, json::string_view s, error_code& ec) {
    if (target_ == kSkip) return true;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return Number(
        v <= kMax ? std::optional<std::int64_t>(static_cast<std::int64_t>(v)) : std::nullopt, v, s,
        ec);
  }
  bool on_double(double, json::string_view s, error_code& ec) {
    if (target_ == kSkip) return true;
    return Number(std::nullopt, std::nullopt, s, ec);
  }

  bool on_bool(bool b, error_code& ec) {
    if (target_ == kSkip) return true;
    if (!Expect(Kind::kBool, ec)) return false;
    Apply(ListValue{.event = ListValue::Event::kBool, .text = {}, .flag = b});
    ValueDone();
    return true;
  }

  bool on_null(error_code&) {
    if (target_ == kSkip) return true;
    if (target_ == kElement) {
      // A null element: a record with nothing set.
      records_.end(records_.owner, records_.begin(records_.owner));
    } else if (target_ >= 0) {
      Apply(ListValue{.event = ListValue::Event::kNull, .text = {}});
    }
    ValueDone();  // a null list: no records
    return true;
  }

  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }

 private:
  static bool IsNumber(JsonKind kind) { return Describe(kind).json == Kind::kNumber; }

  JsonKind KindOf(int member) const {
    return tree_.schema.members[static_cast<std::size_t>(member)].kind;
  }

  void Apply(ListValue value) {
    const ListMember& member = tree_.schema.members[static_cast<std::size_t>(target_)];
    records_.apply(records_.owner, record_, member.tag, value);
  }

  // After a value: the list's next element, or a member still to be named by its key.
  void ValueDone() { target_ = !contexts_.empty() && contexts_.back() == kList ? kElement : kSkip; }

  // Whether a value of JSON kind `kind` may fill target_; records the type error otherwise.
  bool Expect(Kind kind, error_code& ec) {
    const Kind want = target_ == kList ? Kind::kArray
                      : target_ >= 0   ? Describe(KindOf(target_)).json
                                       : Kind::kObject;  // an element
    if (kind == want) [[likely]] {
      return true;
    }
    return TypeError(kind, ec);
  }

  [[gnu::cold]] bool TypeError(Kind kind, error_code& ec, std::string_view number = {}) {
    error = "json: cannot unmarshal ";
    error += KindName(kind);
    if (!number.empty()) {
      error += ' ';
      error += number;
    }
    error += " into ";
    if (target_ == kList) {
      error += tree_.schema.list;
      error += " of type array";
    } else if (target_ == kElement) {
      error += tree_.schema.element;
      error += " of type object";
    } else {
      const ListMember& member = tree_.schema.members[static_cast<std::size_t>(target_)];
      error += "field ";
      error += member.path;
      error += " of type ";
      error += Describe(member.kind).go_type;
    }
    ec = json::error::exception;
    return false;
  }

  // The parser passes an empty piece without data (a null pointer) when the body ends.
  void AppendNumber(json::string_view s) {
    const std::size_t n = std::min(s.size(), sizeof number_ - number_size_);
    if (n == 0) return;
    std::memcpy(number_ + number_size_, s.data(), n);
    number_size_ += n;
  }

  // A number for target_: `as_int` and `as_uint` hold it where it is an integer of that range.
  bool Number(std::optional<std::int64_t> as_int, std::optional<std::uint64_t> as_uint,
              json::string_view last, error_code& ec) {
    if (target_ < 0 || !IsNumber(KindOf(target_))) return TypeError(Kind::kNumber, ec);
    const bool fits =
        KindOf(target_) == JsonKind::kUint64 ? as_uint.has_value() : as_int.has_value();
    if (!fits) {
      AppendNumber(last);
      return TypeError(Kind::kNumber, ec, std::string_view(number_, number_size_));
    }
    number_size_ = 0;
    if (KindOf(target_) == JsonKind::kUint64) {
      Apply(ListValue{.event = ListValue::Event::kUint64, .text = {}, .number = *as_uint});
    } else {
      Apply(ListValue{.event = ListValue::Event::kInt64, .text = {}, .integer = *as_int});
    }
    ValueDone();
    return true;
  }

  bool EndContainer() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    if (contexts_.back() == kElement) records_.end(records_.owner, record_);
    contexts_.pop_back();
    ValueDone();
    return true;
  }

  // Gathers a key that arrives in pieces (split across writes, or holding escapes). No member
  // is longer than the schema's longest key; a longer key only counts its length.
  void AppendKey(json::string_view s) {
    if (key_size_ + s.size() <= tree_.longest_key) key_.append(s.data(), s.size());
    key_size_ += s.size();
  }

  const Tree tree_;
  const ListRecords records_;
  void* record_ = nullptr;  // the element being read

  Target target_ = kList;
  std::size_t skip_ = 0;  // depth inside a container not read
  // The containers being read, outermost first: the list, an element, then kept members.
  std::vector<Target> contexts_;
  std::string key_;           // the key gathered so far, while it is no longer than any member's
  std::size_t key_size_ = 0;  // bytes of the key gathered so far
  std::string text_;          // the pieces of a kept string so far
  std::size_t number_size_ = 0;
  char number_[64] = {};  // the text of a kept number, cut at 64 characters, for error texts
};

// Nesting up to 10,000 levels (the limit of Go's encoding/json); bytes that are not UTF-8 pass the
// parser unchecked, as Go's decoder lets them pass in strings it skips (the kept ones are repaired
// by MakeValidUtf8), which also spares the parser a validation pass over every string.
json::parse_options Options() {
  json::parse_options options;
  options.max_depth = 10000;
  options.allow_invalid_utf8 = true;
  return options;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the \uXXXX escape at `at` (which holds the backslash), or -1 when the four
// characters are not all hexadecimal digits.
int EscapedUnit(std::string_view s, std::size_t at) {
  int unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = HexValue(s[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

constexpr std::string_view kReplacementEscape = "\\uFFFD";

// Hands `s` to `feed` in pieces, each \u escape of a lone surrogate (a high one not followed by a
// \u escape of a low one, or a low one alone) replaced by the escape of U+FFFD, as the engine's own
// clients read such text; the parser would refuse it. Escapes are found by their backslash: in
// JSON a backslash stands only in strings, and each one begins a two-character escape, so a
// scan from the start of the body never mistakes the second backslash of "\\" for one. Returns
// how much of `s` was handed over: a tail whose escape may go on in the next bytes is left, unless
// `final`. Stops early when `feed` returns false.
template <class Feed>
std::size_t RepairSurrogates(std::string_view s, bool final, Feed feed) {
  std::size_t start = 0;  // bytes before this have been fed
  std::size_t at = 0;
  for (;;) {
    const std::size_t slash = s.find('\\', at);
    if (slash == std::string_view::npos) break;
    const std::size_t left = s.size() - slash;
    if (left < 2 || (s[slash + 1] == 'u' && left < 6)) {
      if (final) break;
      if (!feed(s.substr(start, slash - start))) return s.size();
      return slash;
    }
    if (s[slash + 1] != 'u') {
      at = slash + 2;
      continue;
    }
    const int unit = EscapedUnit(s, slash);
    bool lone = unit >= 0xDC00 && unit <= 0xDFFF;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const std::string_view next = s.substr(slash + 6, 6);
      const bool maybe_pair = next.substr(0, 2) == std::string_view("\\u").substr(0, next.size());
      if (maybe_pair && next.size() < 6 && !final) {
        if (!feed(s.substr(start, slash - start))) return s.size();
        return slash;
      }
      const int low = next.size() == 6 && next.starts_with("\\u") ? EscapedUnit(s, slash + 6) : -1;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        at = slash + 12;
        continue;
      }
      lone = true;
    }
    at = slash + 6;
    if (!lone) continue;
    if (!feed(s.substr(start, slash - start)) || !feed(kReplacementEscape)) return s.size();
    start = at;
  }
  feed(s.substr(start));
  return s.size();
}

}  // namespace

struct JsonListDecoder::Impl {
  Impl(const ListSchema& schema, const ListRecords& records) : parser(Options(), schema, records) {}

  // Takes the parser's error, if `ec` is one, with the offset of the byte it stopped at.
  void Check(const error_code& ec, std::size_t consumed) {
    offset += consumed;
    if (!ec) return;
    const std::string& type_error = parser.handler().error;
    error = type_error.empty()
                ? Error("json: " + ec.message() + " at offset " + std::to_string(offset))
                : Error(type_error);
  }

  // Hands `piece` to the parser; false once it is done or failed.
  bool Feed(std::string_view piece) {
    if (error || parser.done()) return false;
    if (piece.empty()) return true;
    error_code ec;
    const std::size_t consumed = parser.write_some(true, piece.data(), piece.size(), ec);
    Check(ec, consumed);
    return !error && !parser.done();
  }

  json::basic_parser<Handler> parser;
  std::string pending;      // the body's last bytes, held until an escape in them is complete
  std::size_t offset = 0;   // body bytes the parser has consumed
  bool seen_value = false;  // a non-blank byte has arrived
  std::optional<Error> error;
};

JsonListDecoder::JsonListDecoder(const ListSchema& schema, const ListRecords& records)
    : impl_(std::make_unique<Impl>(schema, records)) {}

JsonListDecoder::~JsonListDecoder() = default;

bool JsonListDecoder::Done() const { return impl_->parser.done(); }

Result<void> JsonListDecoder::Write(std::string_view bytes) {
  Impl& d = *impl_;
  if (d.error) return std::unexpected(*d.error);
  if (d.parser.done() || bytes.empty()) return {};
  if (!d.seen_value) d.seen_value = bytes.find_first_not_of(" \t\r\n") != std::string_view::npos;
  std::string joined;  // rarely: the held bytes and the new ones
  if (!d.pending.empty()) {
    joined = std::move(d.pending);
    joined.append(bytes);
    bytes = joined;
  }
  const std::size_t fed =
      RepairSurrogates(bytes, false, [&](std::string_view piece) { return d.Feed(piece); });
  d.pending.assign(bytes.substr(fed));
  if (d.error) return std::unexpected(*d.error);
  return {};
}

Result<void> JsonListDecoder::Finish() {
  Impl& d = *impl_;
  if (!d.pending.empty()) {
    const std::string pending = std::move(d.pending);
    d.pending.clear();
    RepairSurrogates(pending, true, [&](std::string_view piece) { return d.Feed(piece); });
  }
  if (!d.error && !d.parser.done()) {
    if (!d.seen_value) return Fail("EOF");
    error_code ec;
    d.parser.write_some(false, nullptr, 0, ec);
    if (ec == json::error::incomplete) return Fail("unexpected EOF");
    d.Check(ec, 0);
  }
  if (d.error) return std::unexpected(*d.error);
  return {};
}

std::optional<double> EngineTime(std::string_view text) {
  std::optional<double> time = units::ParseTimestamp(text);
  if (time && *time <= units::kGoZeroTime) time.reset();
  return time;
}

void SetTime(std::optional<double>& field, const ListValue& value) {
  if (value.event == ListValue::Event::kString) field = EngineTime(value.text);
}

SelectedSchema::SelectedSchema(std::string_view list, std::string_view element,
                               std::span<const ListMember> table,
                               std::span<const std::uint16_t> wanted, std::vector<std::string> keys,
                               std::string_view keys_parent, std::uint16_t first_key_tag)
    : keys_(std::move(keys)) {
  std::vector<bool> chosen(table.size(), false);
  auto choose = [&](std::uint16_t tag) {
    const auto row = std::ranges::find(table, tag, &ListMember::tag);
    if (row == table.end()) return;
    // The member and every object on its path, which the decoder must enter to reach it.
    for (std::string_view path = row->path;;) {
      const auto it = std::ranges::find(table, path, &ListMember::path);
      if (it != table.end()) chosen[static_cast<std::size_t>(it - table.begin())] = true;
      const auto dot = path.rfind('.');
      if (dot == std::string_view::npos) break;
      path = path.substr(0, dot);
    }
  };
  for (const std::uint16_t tag : wanted) choose(tag);
  if (!keys_.empty()) {
    const auto parent = std::ranges::find(table, keys_parent, &ListMember::path);
    if (parent != table.end()) choose(parent->tag);
  }
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (chosen[i]) members_.push_back(table[i]);
  }
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    members_.push_back({.path = keys_parent,
                        .kind = JsonKind::kString,
                        .key = keys_[i],
                        .tag = static_cast<std::uint16_t>(first_key_tag + i)});
  }
  schema_ = ListSchema{.list = list, .element = element, .members = members_};
}

}  // namespace brannock::metrics
