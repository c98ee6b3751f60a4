#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/yaml/node.h"

namespace brannock::yaml {

inline constexpr std::string_view kLongTagPrefix = "tag:yaml.org,2002:";
inline constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
inline constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
inline constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";
inline constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";
inline constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
inline constexpr std::string_view kTimestampTag = "tag:yaml.org,2002:timestamp";
inline constexpr std::string_view kBinaryTag = "tag:yaml.org,2002:binary";
inline constexpr std::string_view kMergeTag = "tag:yaml.org,2002:merge";
inline constexpr std::string_view kSeqTag = "tag:yaml.org,2002:seq";
inline constexpr std::string_view kMapTag = "tag:yaml.org,2002:map";

// A scalar's typed value, resolved by the YAML 1.1 rules gopkg.in/yaml.v2 applies.
struct Resolved {
  enum class Type { kNull, kBool, kInt, kUint, kFloat, kString, kTimestamp };
  std::string tag;  // long form
  Type type = Type::kString;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string text;  // kString: the text (decoded bytes for !!binary)
  // Set when the scalar cannot be read at all, e.g. "cannot decode !!str `x` as a !!int" or
  // "!!binary value contains invalid base64 data"; the decode then fails as a whole.
  std::optional<std::string> fatal;
};

// Resolves a scalar node: quoted scalars without a tag are text; plain ones are null (~, null,
// empty), booleans (y, yes, on, true, n, no, off, false in three cases), integers (decimal, 0x, 0o,
// 0b, leading-0 octal, underscores, sign), floats (.inf, .nan, exponents), timestamps
// (2001-12-14, 2001-12-14T21:59:43.10-05:00, 2001-12-14 21:59:43.10), or else text. An explicit
// tag chooses the type and must fit the text.
Resolved Resolve(const Node& scalar);

// "tag:yaml.org,2002:x" as "!!x"; other tags unchanged.
std::string ShortTag(std::string_view tag);

// True for the merge key "<<" (plain, or tagged !!merge).
bool IsMergeKey(const Node& node);

}  // namespace brannock::yaml
