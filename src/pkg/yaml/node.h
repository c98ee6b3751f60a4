#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/utils/error.h"

namespace brannock::yaml {

enum class NodeKind : std::uint8_t { kScalar, kMapping, kSequence, kAlias };
enum class ScalarStyle : std::uint8_t { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral, kFolded };

// One node of a parsed YAML document. Aliases are not copied: an alias node points at the node
// that carries its anchor, so a document that aliases much stays small.
struct Node {
  NodeKind kind = NodeKind::kScalar;
  ScalarStyle style = ScalarStyle::kPlain;
  // True when a scalar's type comes from its text: a plain scalar without a tag, or one with the
  // non-specific tag "!".
  bool implicit = false;
  int line = 0;       // 1-based line of the node's first character
  std::string tag;    // a scalar's tag in long form ("tag:yaml.org,2002:int"); empty when none
  std::string value;  // scalar text, quoting and escapes undone; for an alias, the anchor name
  const Node* alias = nullptr;        // alias: the anchored node
  std::vector<const Node*> children;  // mapping: key, value, key, value...; sequence: the items
};

// The first document of a YAML stream. Owns its nodes; not copyable, movable.
class Document {
 public:
  Document() = default;
  Document(Document&&) = default;
  Document& operator=(Document&&) = default;

  // The document's top node; nullptr when the stream holds no document at all (empty, or only
  // comments). A document that is only "---" has a null scalar as its top node.
  const Node* root() const { return root_; }

  Node& Add() { return nodes_.emplace_back(); }
  void SetRoot(const Node* root) { root_ = root; }

 private:
  std::deque<Node> nodes_;
  const Node* root_ = nullptr;
};

// Limits that keep hostile input from exhausting the process. Past them the parse fails with
// "yaml: [line N: ]exceeded max depth of 10000" or "yaml: document contains too many nodes".
inline constexpr int kMaxDepth = 10000;      // nested flow collections, and block collections
inline constexpr int kMaxNodes = 1'000'000;  // nodes of the first document, aliases included

// Parses the first document of `text`, YAML 1.1 as libyaml reads it; later documents are not
// looked at. Errors carry the texts Go's gopkg.in/yaml.v2 gives:
//   yaml: line 3: mapping values are not allowed in this context
//   yaml: control characters are not allowed
//   yaml: unknown anchor 'x' referenced
Result<Document> Parse(std::string_view text);

// As Parse, reading the open descriptor `fd` as a stream and stopping after the first document.
// A failed read gives "yaml: input error: read <name>: <system error text>".
Result<Document> ParseFd(int fd, std::string_view name);

}  // namespace brannock::yaml
