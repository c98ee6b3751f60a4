/*
 * Turns a small template into the landing page once, then serves the finished string for each
 * request. Parser cuts the template text into a tree of Nodes, and Execute walks that tree against
 * the current Dot, looking fields up by name and appending to one output string. RenderLandingPage
 * runs the two in that order, and NewLandingPage calls it during set-up, so a bad template shows
 * up as a returned error and not in a reply. Nodes and looked-up values are views, so both the
 * template text and the configuration must outlive the walk.
 */
#include "internal/server/landing_page.h"

#include <cstddef>
#include <initializer_list>
#include <variant>

#include "pkg/units/trim.h"

namespace brannock::server {

// The built-in stylesheet, landing_page.css as compiled into the program.
extern const std::string_view kLandingPageCss;

namespace {

constexpr std::string_view kTemplateName = "landingPage";

// The page. White space between elements is free; browsers and the tests read the elements.
constexpr std::string_view kLandingPageTemplate = R"html(<!DOCTYPE html>
<html>
<head>
  <meta charset="UTF-8">
  <meta name="viewport" content="width=device-width, initial-scale=1.0">
  <link rel="icon" type="image/x-icon" href="/favicon.ico">
  <title>{{.Name}}</title>
  <style>
{{.CSS}}
  </style>
</head>
<body>
  <h1>{{.Name}}</h1>
  <ul>
  {{- range .Links}}
    <li><a href="{{.Address}}">{{.Text}}</a></li>
  {{- end}}
  </ul>
  <p class="version">Version: {{.Version}}</p>
</body>
</html>
)html";

// ---- Parsing ---------------------------------------------------------------------------------

struct Node {
  enum class Kind { kText, kField, kRange };
  Kind kind;
  std::string_view text;   // kText: the text; kField, kRange: the field name
  int line = 0;            // where the action starts, for error messages
  std::vector<Node> body;  // kRange: the repeated part
};

// The parts are views, so a temporary such as std::to_string(line) may be passed directly: it
// lives until the full expression ends, by which time its text has been copied into the result.
std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out.append(part);
  return out;
}

// White space to the template syntax: around actions, and after "{{- " and before " -}}".
constexpr std::string_view kSpace = " \t\r\n";

bool IsSpace(char c) { return kSpace.find(c) != std::string_view::npos; }

// ASCII letters, digits and underscore only, in any position. A dot is refused, so a chained field
// such as ".A.B" does not parse.
bool IsFieldName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// ".Name" -> "Name"; anything else -> empty.
std::string_view FieldOf(std::string_view pipeline) {
  if (pipeline.size() < 2 || pipeline.front() != '.') return {};
  pipeline.remove_prefix(1);
  return IsFieldName(pipeline) ? pipeline : std::string_view{};
}

// Good for one Parse call, as pos_ only moves forward and is not reset. The nodes it returns point
// into the text given here, not into the Parser.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<std::vector<Node>> Parse() {
    // open.front() collects the top level; each open range pushes its body, which takes the nodes
    // up to its {{end}}. A body's parent does not grow while the body is open, so the pointers
    // stay valid.
    std::vector<Node> root;
    std::vector<std::vector<Node>*> open = {&root};
    bool trim_next_text = false;

    while (pos_ < text_.size()) {
      const std::size_t start = text_.find("{{", pos_);
      std::string_view text = text_.substr(
          pos_, start == std::string_view::npos ? std::string_view::npos : start - pos_);
      // Set by the previous action's " -}}". It is applied before the end-of-text test so that the
      // last stretch of text is trimmed too.
      if (trim_next_text) {
        text = units::TrimLeftAny(text, kSpace);
      }
      if (start == std::string_view::npos) {
        AddText(*open.back(), text);
        break;
      }

      const int line = LineAt(start);
      std::size_t inner = start + 2;
      // With "a {{- .Name -}} b", the text before loses its space and becomes "a", the action is
      // cut down to ".Name", and the flag set below turns the next text into "b".
      if (text_.compare(inner, 2, "- ") == 0) {
        text = units::TrimRightAny(text, kSpace);
        inner += 2;
      }
      AddText(*open.back(), text);

      // The first "}}" ends the action wherever it stands, so a template comment cannot contain
      // one.
      const std::size_t close = text_.find("}}", inner);
      if (close == std::string_view::npos) return ParseError(line, "unclosed action");
      std::string_view action = text_.substr(inner, close - inner);
      trim_next_text = action.size() >= 2 && action.ends_with(" -");
      if (trim_next_text) action.remove_suffix(2);
      action = units::TrimAny(action, kSpace);
      pos_ = close + 2;

      if (action.starts_with("/*") && action.ends_with("*/") && action.size() >= 4) continue;
      if (action == "end") {
        if (open.size() == 1) return ParseError(line, "unexpected {{end}}");
        open.pop_back();
        continue;
      }
      // White space must follow the word, so "{{range}}" and "{{ranges}}" fall through to the
      // field case and are reported as unsupported actions.
      if (action.starts_with("range") && action.size() > 5 && IsSpace(action[5])) {
        const std::string_view field = FieldOf(units::TrimAny(action.substr(5), kSpace));
        if (field.empty()) return ParseError(line, Cat({"bad range {{", action, "}}"}));
        open.back()->push_back(Node{Node::Kind::kRange, field, line, {}});
        // The address is taken only after the node is in its parent, since the push may move the
        // parent's elements.
        open.push_back(&open.back()->back().body);
        continue;
      }
      const std::string_view field = FieldOf(action);
      if (field.empty()) return ParseError(line, Cat({"unsupported action {{", action, "}}"}));
      open.back()->push_back(Node{Node::Kind::kField, field, line, {}});
    }
    if (open.size() > 1) return ParseError(LineAt(text_.size()), "unexpected EOF");
    return root;
  }

 private:
  static void AddText(std::vector<Node>& to, std::string_view text) {
    if (!text.empty()) to.push_back(Node{Node::Kind::kText, text, 0, {}});
  }

  // Lines count from 1: an offset after two newlines gives 3. Each call rescans from the start of
  // the text.
  int LineAt(std::size_t offset) const {
    int line = 1;
    for (std::size_t i = 0; i < offset && i < text_.size(); ++i) line += text_[i] == '\n';
    return line;
  }

  static std::unexpected<Error> ParseError(int line, std::string_view what) {
    return Fail(Cat({"template: ", kTemplateName, ":", std::to_string(line), ": ", what}));
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// ---- Execution -------------------------------------------------------------------------------

// The value of `.` : the configuration at the top, the current link inside a range.
using Dot = std::variant<const LandingPageConfig*, const LandingPageLinks*>;
// The value of a field: text, the list of links, or nothing (no such field).
using Value = std::variant<std::monostate, std::string_view, const std::vector<LandingPageLinks>*>;

// Yields views and pointers into `c`, not copies. The names are matched case-sensitively, and an
// unknown one gives the empty alternative, which Execute reports as an error.
Value Lookup(const LandingPageConfig& c, std::string_view field) {
  if (field == "CSS") return c.CSS;
  if (field == "Name") return c.Name;
  if (field == "Links") return &c.Links;
  if (field == "Version") return c.Version;
  return {};
}

Value Lookup(const LandingPageLinks& l, std::string_view field) {
  if (field == "Address") return l.Address;
  if (field == "Text") return l.Text;
  return {};
}

std::string_view TypeName(const Dot& dot) {
  return std::holds_alternative<const LandingPageConfig*>(dot) ? "LandingPageConfig"
                                                               : "LandingPageLinks";
}

std::unexpected<Error> ExecError(const Node& at, std::string_view what) {
  return Fail(Cat({"template: ", kTemplateName, ":", std::to_string(at.line), ": executing \"",
                   kTemplateName, "\" at <.", at.text, ">: ", what}));
}

// Appends to `out` as it goes, so on failure `out` holds a partial page that the caller must drop.
// Each range level recurses once per link, in list order.
Result<void> Execute(const std::vector<Node>& nodes, const Dot& dot, std::string& out) {
  for (const Node& node : nodes) {
    if (node.kind == Node::Kind::kText) {
      out.append(node.text);
      continue;
    }
    // The type held by `dot` picks the Lookup overload. Inside a range only link fields resolve,
    // so {{.Name}} there fails even though the configuration has a Name.
    const Value value = std::visit([&](auto* d) { return Lookup(*d, node.text); }, dot);
    if (std::holds_alternative<std::monostate>(value)) {
      return ExecError(node, Cat({"can't evaluate field ", node.text, " in type ", TypeName(dot)}));
    }
    const auto* links = std::get_if<const std::vector<LandingPageLinks>*>(&value);
    if (node.kind == Node::Kind::kField) {
      if (links) return ExecError(node, "can't print a list");
      // The get cannot throw: the empty alternative and the list have both been ruled out above.
      out.append(std::get<std::string_view>(value));
      continue;
    }
    if (!links) return ExecError(node, Cat({"range can't iterate over ", node.text}));
    // An empty list renders nothing and leaves the body unexecuted, so an unknown field inside it
    // goes unreported.
    for (const LandingPageLinks& link : **links) {
      if (auto done = Execute(node.body, Dot(&link), out); !done) return done;
    }
  }
  return {};
}

}  // namespace

Result<std::string> RenderLandingPage(std::string_view text, const LandingPageConfig& c) {
  auto tree = Parser(text).Parse();
  if (!tree) return std::unexpected(tree.error());
  std::string out;
  if (auto done = Execute(*tree, Dot(&c), out); !done) return std::unexpected(done.error());
  return out;
}

Result<LandingPageHandler> NewLandingPage(LandingPageConfig c) {
  if (c.CSS.empty()) c.CSS = kLandingPageCss;
  auto page = RenderLandingPage(kLandingPageTemplate, c);
  if (!page) return std::unexpected(page.error());
  // The constructor is private to this friend, so a page that failed to render never gets a
  // handler.
  return LandingPageHandler(std::move(*page));
}

void LandingPageHandler::ServeHTTP(http::Response& w, const http::Request& r) const {
  if (r.path != "/") {
    http::NotFound(w);
    return;
  }
  w.status = 200;
  w.SetHeader("Content-Type", "text/html; charset=UTF-8");
  w.body.assign(landingPage_);
}

}  // namespace brannock::server
