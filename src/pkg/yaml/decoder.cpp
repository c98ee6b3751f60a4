#include "pkg/yaml/decoder.h"

#include <cmath>
#include <set>

#include "pkg/units/duration.h"
#include "pkg/yaml/resolve.h"

namespace brannock::yaml {
namespace {

using KeySet = std::set<std::string, std::less<>>;

// yaml.v2's guard against alias expansion: past 1,000 decodes, at most 99% of them may come
// through aliases, sliding down to 10% between 400,000 and 4,000,000 decodes.
double AllowedAliasRatio(long decodes) {
  constexpr long kLow = 400'000;
  constexpr long kHigh = 4'000'000;
  if (decodes <= kLow) return 0.99;
  if (decodes >= kHigh) return 0.10;
  return 0.99 - 0.89 * (static_cast<double>(decodes - kLow) / static_cast<double>(kHigh - kLow));
}

std::string TypeName(const Target& t) {
  switch (t.kind) {
    case Target::Kind::kString:
      return "string";
    case Target::Kind::kInt64:
      return "int64";
    case Target::Kind::kDuration:
      return "time.Duration";
    case Target::Kind::kStrings:
      return "[]string";
    case Target::Kind::kRecord:
      return t.record->name;
    case Target::Kind::kBool:
      return "bool";
  }
  return "";
}

class Decoder {
 public:
  bool failed() const { return fatal_.has_value(); }

  Result<void> Finish() const {
    if (fatal_) return Fail("yaml: " + *fatal_);
    if (errors_.empty()) return {};
    std::string text = "yaml: unmarshal errors:";
    for (const std::string& e : errors_) text += "\n  " + e;
    return Fail(text);
  }

  // Counts one decode step, as yaml.v2 counts calls of its unmarshal.
  bool Count() {
    ++decodes_;
    if (alias_depth_ > 0) ++alias_decodes_;
    if (alias_decodes_ > 100 && decodes_ > 1000 &&
        static_cast<double>(alias_decodes_) / static_cast<double>(decodes_) >
            AllowedAliasRatio(decodes_)) {
      Fatal("document contains excessive aliasing");
      return false;
    }
    return true;
  }

  // Decodes `n` onto `t`. For a record, keys in `skip` are left alone (they belong to a mapping
  // that merges this one), and the keys `n` provides are added to `provided` when given. Returns
  // false when the value did not fit (a type error was recorded) or the decode failed.
  bool Unmarshal(const Node& n, const Target& t, const KeySet& skip, KeySet* provided) {
    if (failed() || !Count()) return false;
    if (depth_ >= kMaxDecodeDepth) {
      Fatal("exceeded max depth of " + std::to_string(kMaxDecodeDepth));
      return false;
    }
    ++depth_;
    bool good = false;
    switch (n.kind) {
      case NodeKind::kAlias:
        good = Alias(n, t, skip, provided);
        break;
      case NodeKind::kScalar:
        good = Scalar(n, t);
        break;
      case NodeKind::kMapping:
        if (t.kind == Target::Kind::kRecord) {
          RecordMapping(n, t, skip, provided);
          good = !failed();
        } else {
          TypeError(n, std::string(kMapTag), t);
        }
        break;
      case NodeKind::kSequence:
        if (t.kind == Target::Kind::kStrings) {
          Sequence(n, *static_cast<std::vector<std::string>*>(t.object));
          good = !failed();
        } else {
          TypeError(n, std::string(kSeqTag), t);
        }
        break;
    }
    --depth_;
    return good;
  }

 private:
  void Fatal(std::string text) {
    if (!fatal_) fatal_ = std::move(text);
  }

  void TypeError(const Node& n, std::string tag, const Target& t) {
    if (!n.tag.empty()) tag = n.tag;
    std::string value;
    if (tag != kSeqTag && tag != kMapTag) {
      // Byte-wise, as Go slices strings.
      value = n.value.size() > 10 ? " `" + n.value.substr(0, 7) + "...`" : " `" + n.value + "`";
    }
    errors_.push_back("line " + std::to_string(n.line) + ": cannot unmarshal " + ShortTag(tag) +
                      value + " into " + TypeName(t));
  }

  // A sequence replaces the list; items that do not fit are left out, as yaml.v2 leaves them.
  void Sequence(const Node& n, std::vector<std::string>& out) {
    std::vector<std::string> items;
    for (const Node* item : n.children) {
      std::string text;
      if (Unmarshal(*item, Target{Target::Kind::kString, &text}, {}, nullptr)) {
        items.push_back(std::move(text));
      }
      if (failed()) return;
    }
    out = std::move(items);
  }

  bool Alias(const Node& n, const Target& t, const KeySet& skip, KeySet* provided) {
    if (active_aliases_.contains(&n)) {
      Fatal("anchor '" + n.value + "' value contains itself");
      return false;
    }
    active_aliases_.insert(&n);
    ++alias_depth_;
    bool good = Unmarshal(*n.alias, t, skip, provided);
    --alias_depth_;
    active_aliases_.erase(&n);
    return good;
  }

  bool Scalar(const Node& n, const Target& t) {
    Resolved r = Resolve(n);
    if (r.fatal) {
      Fatal(*r.fatal);
      return false;
    }
    if (r.type == Resolved::Type::kNull) {
      Zero(t);
      return true;
    }
    switch (t.kind) {
      case Target::Kind::kString:
        *static_cast<std::string*>(t.object) = r.tag == kBinaryTag ? r.text : n.value;
        return true;
      case Target::Kind::kInt64:
      case Target::Kind::kDuration: {
        std::optional<std::int64_t> value;
        if (r.type == Resolved::Type::kInt) {
          value = r.integer;
        } else if (r.type == Resolved::Type::kFloat) {
          // Cut toward zero; NaN and values outside the int64 range do not fit.
          double cut = std::trunc(r.floating);
          if (cut >= -9223372036854775808.0 && cut < 9223372036854775808.0) {
            value = static_cast<std::int64_t>(cut);
          }
        } else if (r.type == Resolved::Type::kString && t.kind == Target::Kind::kDuration) {
          if (auto d = units::ParseDuration(r.text)) value = d->count();
        }
        if (!value) break;
        if (t.kind == Target::Kind::kInt64) {
          *static_cast<std::int64_t*>(t.object) = *value;
        } else {
          *static_cast<std::chrono::nanoseconds*>(t.object) = std::chrono::nanoseconds(*value);
        }
        return true;
      }
      case Target::Kind::kBool:
        if (r.type != Resolved::Type::kBool) break;
        *static_cast<bool*>(t.object) = r.boolean;
        return true;
      case Target::Kind::kStrings:
      case Target::Kind::kRecord:
        break;
    }
    TypeError(n, r.tag, t);
    return false;
  }

  // Go's zero value: empty text, 0, and records zeroed field by field.
  static void Zero(const Target& t) {
    switch (t.kind) {
      case Target::Kind::kString:
        static_cast<std::string*>(t.object)->clear();
        break;
      case Target::Kind::kInt64:
        *static_cast<std::int64_t*>(t.object) = 0;
        break;
      case Target::Kind::kDuration:
        *static_cast<std::chrono::nanoseconds*>(t.object) = std::chrono::nanoseconds(0);
        break;
      case Target::Kind::kStrings:
        static_cast<std::vector<std::string>*>(t.object)->clear();
        break;
      case Target::Kind::kRecord:
        for (const Target& field : t.record->fields(t.object)) Zero(field);
        break;
      case Target::Kind::kBool:
        *static_cast<bool*>(t.object) = false;
        break;
    }
  }

  // The key a mapping entry names, read without decoding (no counting, no errors): used to learn
  // which keys a mapping sets itself before its merges are applied.
  static std::optional<std::string> KeyName(const Node& key) {
    const Node* n = &key;
    while (n->kind == NodeKind::kAlias) n = n->alias;
    if (n->kind != NodeKind::kScalar) return std::nullopt;
    Resolved r = Resolve(*n);
    if (r.type == Resolved::Type::kNull) return "";
    return r.tag == kBinaryTag ? r.text : n->value;
  }

  void RecordMapping(const Node& n, const Target& t, const KeySet& skip, KeySet* provided) {
    KeySet own;
    bool merges = false;
    for (std::size_t i = 0; i + 1 < n.children.size(); i += 2) {
      if (IsMergeKey(*n.children[i])) {
        merges = true;
      } else if (auto name = KeyName(*n.children[i])) {
        own.insert(std::move(*name));
      }
    }
    KeySet merge_skip;
    if (merges) {
      merge_skip = skip;
      merge_skip.insert(own.begin(), own.end());
    }
    for (std::size_t i = 0; i + 1 < n.children.size() && !failed(); i += 2) {
      const Node& key = *n.children[i];
      const Node& value = *n.children[i + 1];
      if (IsMergeKey(key)) {
        Merge(value, t, merge_skip, provided);
        continue;
      }
      std::string name;
      if (!Unmarshal(key, Target{Target::Kind::kString, &name}, {}, nullptr)) continue;
      if (provided != nullptr) provided->insert(name);
      if (skip.contains(name)) continue;
      if (auto field = t.record->field(t.object, name)) Unmarshal(value, *field, {}, nullptr);
    }
  }

  bool IsMapping(const Node& n) {
    return n.kind == NodeKind::kMapping ||
           (n.kind == NodeKind::kAlias && n.alias->kind == NodeKind::kMapping);
  }

  void Merge(const Node& n, const Target& t, const KeySet& skip, KeySet* provided) {
    constexpr const char* kWantMap = "map merge requires map or sequence of maps as the value";
    if (IsMapping(n)) {
      Unmarshal(n, t, skip, provided);
      return;
    }
    if (n.kind != NodeKind::kSequence) {
      Fatal(kWantMap);
      return;
    }
    for (const Node* item : n.children) {
      if (!IsMapping(*item)) {
        Fatal(kWantMap);
        return;
      }
    }
    // Earlier mappings win: each one leaves alone the keys that the ones before it provided.
    KeySet taken = skip;
    for (const Node* item : n.children) {
      KeySet got;
      Unmarshal(*item, t, taken, &got);
      if (failed()) return;
      taken.insert(got.begin(), got.end());
      if (provided != nullptr) provided->insert(got.begin(), got.end());
    }
  }

  std::vector<std::string> errors_;
  std::optional<std::string> fatal_;
  long decodes_ = 0;
  long alias_decodes_ = 0;
  int alias_depth_ = 0;
  int depth_ = 0;
  std::set<const Node*> active_aliases_;
};

}  // namespace

Result<void> Decode(const Document& doc, const Target& target) {
  if (doc.root() == nullptr) return {};
  Decoder decoder;
  // The document itself counts as one decode, as in yaml.v2.
  if (decoder.Count()) decoder.Unmarshal(*doc.root(), target, {}, nullptr);
  return decoder.Finish();
}

}  // namespace brannock::yaml
