// Builds the node tree of the first document from libyaml's event stream.

#include <unistd.h>
#include <yaml.h>

#include <cerrno>
#include <unordered_map>

#include "pkg/units/errno_text.h"
#include "pkg/yaml/node.h"

namespace brannock::yaml {
namespace {

// The stream input for ParseFd: libyaml calls Read whenever it needs bytes.
struct FdInput {
  // Borrowed from ParseFd's caller; nothing here closes it.
  int fd;
  // Stays 0 unless a read fails, which lets SetParserError tell a failed read from input that
  // libyaml itself rejects.
  int error = 0;  // errno of a failed read

  // Follows libyaml's read handler contract: 1 for success, 0 for failure. End of file is a
  // success with *size_read set to 0.
  static int Read(void* data, unsigned char* buffer, size_t size, size_t* size_read) {
    auto* self = static_cast<FdInput*>(data);
    for (;;) {
      ssize_t n = ::read(self->fd, buffer, size);
      if (n >= 0) {
        *size_read = static_cast<size_t>(n);
        return 1;
      }
      // A signal that interrupts the read is no failure, so the read is tried again.
      if (errno != EINTR) {
        self->error = errno;
        return 0;
      }
    }
  }
};

// Turns libyaml's flat event stream into linked nodes. The caller sets the input on parser() and
// then calls Run once, since Run moves the document out. A helper that fails leaves its message in
// error_ and returns false or nullptr, and Run turns that message into the result.
class Composer {
 public:
  Composer() { yaml_parser_initialize(&parser_); }
  // The destructor frees the buffers parser_ owns, so a copy would free them twice.
  Composer(const Composer&) = delete;
  Composer& operator=(const Composer&) = delete;
  ~Composer() { yaml_parser_delete(&parser_); }

  yaml_parser_t* parser() { return &parser_; }

  // `input` is null when parsing from memory; otherwise it is the object given to libyaml as read
  // handler data, consulted here only for its errno.
  Result<Document> Run(const FdInput* input, std::string_view name) {
    input_ = input;
    name_ = name;
    yaml_event_t event;
    if (!Next(event)) return Fail(error_);
    yaml_event_delete(&event);  // stream start
    if (!Next(event)) return Fail(error_);
    // In a stream without a document the second event is the stream end, and the result is a
    // Document whose root is null.
    const bool has_document = event.type == YAML_DOCUMENT_START_EVENT;
    // Checked before the event is deleted, because the version directive belongs to the event.
    const bool compatible = !has_document || IsYaml11(event);
    yaml_event_delete(&event);
    if (!compatible) return Fail(error_);
    if (!has_document) return std::move(doc_);
    if (!Compose()) return Fail(error_);
    // Moving the deque hands over its storage, so the node pointers in root, children and alias
    // stay valid.
    return std::move(doc_);
  }

 private:
  // A collection whose end event has not come yet; the innermost one is at the back of open_.
  struct Open {
    Node* node;
    bool flow;
  };

  // After true the caller has to delete the event; after false there is none to delete and error_
  // is set.
  bool Next(yaml_event_t& event) {
    if (yaml_parser_parse(&parser_, &event)) return true;
    SetParserError();
    return false;
  }

  // libyaml also reads %YAML 1.2 documents; yaml.v2 reads only 1.1 ones.
  bool IsYaml11(const yaml_event_t& event) {
    const yaml_version_directive_t* version = event.data.document_start.version_directive;
    if (version == nullptr || (version->major == 1 && version->minor == 1)) return true;
    error_ = "yaml: ";
    if (event.start_mark.line != 0)
      error_ += "line " + std::to_string(event.start_mark.line) + ": ";
    error_ += "found incompatible YAML document";
    return false;
  }

  // The text yaml.v2 makes of a libyaml error: the line is the problem's (one more for scanner
  // errors, whose marks are 0-based) or else the context's, and is left out when it is 0.
  void SetParserError() {
    if (parser_.error == YAML_READER_ERROR && input_ != nullptr && input_->error != 0) {
      error_ = "yaml: input error: " + units::PathErrorText("read", name_, input_->error);
      return;
    }
    std::size_t line = 0;
    if (parser_.problem_mark.line != 0) {
      line = parser_.problem_mark.line;
      if (parser_.error == YAML_SCANNER_ERROR) ++line;
    } else if (parser_.context_mark.line != 0) {
      line = parser_.context_mark.line;
    }
    error_ = "yaml: ";
    if (line != 0) error_ += "line " + std::to_string(line) + ": ";
    error_ += parser_.problem != nullptr && *parser_.problem != '\0'
                  ? parser_.problem
                  : "unknown problem parsing YAML content";
  }

  // Counts before adding, so node 1,000,000 is accepted and the next one fails. The pointer stays
  // good as more nodes come, because a deque does not move its elements when it grows at the end.
  Node* NewNode(NodeKind kind, const yaml_event_t& event) {
    if (++node_count_ > kMaxNodes) {
      error_ = "yaml: document contains too many nodes";
      return nullptr;
    }
    Node& node = doc_.Add();
    node.kind = kind;
    node.line = static_cast<int>(event.start_mark.line) + 1;
    return &node;
  }

  // Events arrive in document order, so a mapping's children alternate key and value without
  // further bookkeeping.
  void Attach(const Node* node) {
    if (open_.empty()) {
      doc_.SetRoot(node);
    } else {
      open_.back().node->children.push_back(node);
    }
  }

  // An anchor defined again replaces the earlier one for later aliases; alias nodes already made
  // keep their old target.
  void SetAnchor(const yaml_char_t* anchor, const Node* node) {
    if (anchor != nullptr) anchors_[reinterpret_cast<const char*>(anchor)] = node;
  }

  // Flow and block nesting are counted apart, so 10,000 block levels may still hold 10,000 flow
  // levels.
  bool Push(Node* node, bool flow, const yaml_event_t& event) {
    int& depth = flow ? flow_depth_ : block_depth_;
    if (++depth > kMaxDepth) {
      error_ = "yaml: ";
      if (event.start_mark.line != 0)
        error_ += "line " + std::to_string(event.start_mark.line + 1) + ": ";
      error_ += "exceeded max depth of " + std::to_string(kMaxDepth);
      return false;
    }
    open_.push_back({node, flow});
    return true;
  }

  // Reads the events of the first document, up to its end.
  bool Compose() {
    for (;;) {
      yaml_event_t event;
      if (!Next(event)) return false;
      bool ok = Handle(event);
      // Read before the delete, which clears the event.
      bool done = event.type == YAML_DOCUMENT_END_EVENT;
      yaml_event_delete(&event);
      if (!ok) return false;
      if (done) return true;
    }
  }

  bool Handle(const yaml_event_t& event) {
    switch (event.type) {
      case YAML_SCALAR_EVENT: {
        Node* node = NewNode(NodeKind::kScalar, event);
        if (node == nullptr) return false;
        const auto& s = event.data.scalar;
        // The explicit length keeps NUL bytes that an escape put into the text.
        node->value.assign(reinterpret_cast<const char*>(s.value), s.length);
        if (s.tag != nullptr) node->tag = reinterpret_cast<const char*>(s.tag);
        // Resolve takes a scalar with neither this flag nor a tag as text, so a quoted "12" does
        // not become an integer.
        node->implicit = s.plain_implicit != 0;
        node->style = Style(s.style);
        SetAnchor(s.anchor, node);
        Attach(node);
        return true;
      }
      case YAML_ALIAS_EVENT: {
        std::string name = reinterpret_cast<const char*>(event.data.alias.anchor);
        // Only anchors seen so far are known, so an alias ahead of its anchor fails.
        auto it = anchors_.find(name);
        if (it == anchors_.end()) {
          error_ = "yaml: unknown anchor '" + name + "' referenced";
          return false;
        }
        Node* node = NewNode(NodeKind::kAlias, event);
        if (node == nullptr) return false;
        node->value = std::move(name);
        // The target may be a collection that is still open, which makes the graph cyclic; code
        // that follows aliases has to guard against that.
        node->alias = it->second;
        Attach(node);
        return true;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        const bool mapping = event.type == YAML_MAPPING_START_EVENT;
        Node* node = NewNode(mapping ? NodeKind::kMapping : NodeKind::kSequence, event);
        if (node == nullptr) return false;
        const bool flow = mapping ? event.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE
                                  : event.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
        // The anchor is known before the children, so an alias inside refers to this node.
        SetAnchor(mapping ? event.data.mapping_start.anchor : event.data.sequence_start.anchor,
                  node);
        // Must come before Push, or the node would become its own child.
        Attach(node);
        return Push(node, flow, event);
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        // End events carry no style, so the entry's flag tells which counter to lower.
        --(open_.back().flow ? flow_depth_ : block_depth_);
        open_.pop_back();
        return true;
      default:
        return true;
    }
  }

  static ScalarStyle Style(yaml_scalar_style_t style) {
    switch (style) {
      case YAML_SINGLE_QUOTED_SCALAR_STYLE:
        return ScalarStyle::kSingleQuoted;
      case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
        return ScalarStyle::kDoubleQuoted;
      case YAML_LITERAL_SCALAR_STYLE:
        return ScalarStyle::kLiteral;
      case YAML_FOLDED_SCALAR_STYLE:
        return ScalarStyle::kFolded;
      default:
        return ScalarStyle::kPlain;
    }
  }

  yaml_parser_t parser_;
  const FdInput* input_ = nullptr;
  std::string_view name_;
  Document doc_;
  std::vector<Open> open_;
  // Points into doc_'s nodes.
  std::unordered_map<std::string, const Node*> anchors_;
  int node_count_ = 0;
  int flow_depth_ = 0;
  int block_depth_ = 0;
  std::string error_;
};

}  // namespace

Result<Document> Parse(std::string_view text) {
  // libyaml wants a non-null buffer; an empty text reads like a lone line break, as in yaml.v2.
  if (text.empty()) text = "\n";
  // libyaml reads from the caller's bytes without copying them, so `text` has to live until Run
  // returns. The nodes hold their own copies.
  Composer composer;
  yaml_parser_set_input_string(composer.parser(),
                               reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return composer.Run(nullptr, "");
}

Result<Document> ParseFd(int fd, std::string_view name) {
  FdInput input{fd};
  Composer composer;
  // libyaml fetches input in blocks, so the descriptor may end up past the end of the first
  // document.
  yaml_parser_set_input(composer.parser(), &FdInput::Read, &input);
  return composer.Run(&input, name);
}

}  // namespace brannock::yaml
