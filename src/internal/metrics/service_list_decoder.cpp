#include "internal/metrics/service_list_decoder.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/units/utf8.h"

namespace brannock::metrics {
namespace {

namespace json = boost::json;
using boost::system::error_code;

// Containers on the way to the members we keep. Anything else is skipped by depth count.
enum class Context : std::uint8_t {
  kList,
  kService,
  kSpec,
  kTaskTemplate,
  kContainerSpec,
  kMode,
  kReplicated
};

// The member whose value comes next.
enum class Member : std::uint8_t {
  kNone,     // skipped data, or a member not read
  kList,     // the body's value
  kElement,  // one element of the list

  kSpec,
  kName,
  kTaskTemplate,
  kContainerSpec,
  kImage,
  kMode,
  kReplicated,
  kReplicas
};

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

// Where a type error for a member points, and the Go type it has there; indexed by Member.
struct Field {
  std::string_view where;
  Kind kind;
};

constexpr Field kFields[] = {
    {"", Kind::kObject},  // kNone: never checked
    {"service list of type array", Kind::kArray},
    {"service of type object", Kind::kObject},
    {"field Spec of type object", Kind::kObject},
    {"field Spec.Name of type string", Kind::kString},
    {"field Spec.TaskTemplate of type object", Kind::kObject},
    {"field Spec.TaskTemplate.ContainerSpec of type object", Kind::kObject},
    {"field Spec.TaskTemplate.ContainerSpec.Image of type string", Kind::kString},
    {"field Spec.Mode of type object", Kind::kObject},
    {"field Spec.Mode.Replicated of type object", Kind::kObject},
    {"field Spec.Mode.Replicated.Replicas of type uint64", Kind::kNumber},
};
static_assert(std::size(kFields) == static_cast<std::size_t>(Member::kReplicas) + 1);

constexpr const Field& FieldOf(Member member) { return kFields[static_cast<std::size_t>(member)]; }

// The member of an object in context `context` named `key`, by length first; kNone for the
// members not read.
Member Match(Context context, std::string_view key) {
  switch (context) {
    case Context::kService:
      if (key == "Spec") return Member::kSpec;
      break;
    case Context::kSpec:
      if (key.size() == 4) {
        if (key == "Name") return Member::kName;
        if (key == "Mode") return Member::kMode;
      } else if (key == "TaskTemplate") {
        return Member::kTaskTemplate;
      }
      break;
    case Context::kTaskTemplate:
      if (key == "ContainerSpec") return Member::kContainerSpec;
      break;
    case Context::kContainerSpec:
      if (key == "Image") return Member::kImage;
      break;
    case Context::kMode:
      if (key == "Replicated") return Member::kReplicated;
      break;
    case Context::kReplicated:
      if (key == "Replicas") return Member::kReplicas;
      break;
    case Context::kList:
      break;
  }
  return Member::kNone;
}

// Go's decoder keeps strings as given and replaces each byte of invalid UTF-8 with U+FFFD.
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

// The basic_parser's handler. Almost every event of a service falls inside a container that is
// not read (labels, resources, endpoint...) or is a member that is not read: `next_` is kNone
// then, and each callback tests only that and returns, a compare and a branch inlined into the
// parser. Only keys of the objects being read are compared.
class Handler final {
 public:
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  std::vector<SwarmService> services;
  std::string error;  // set when a member has the wrong type

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_array_begin(error_code& ec) {
    if (next_ == Member::kNone) {
      ++skip_;
      return true;
    }
    return BeginContainer(Kind::kArray, ec);
  }
  bool on_object_begin(error_code& ec) {
    if (next_ == Member::kNone) {
      ++skip_;
      return true;
    }
    return BeginContainer(Kind::kObject, ec);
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
      next_ = Match(contexts_[depth_ - 1], std::string_view(s.data(), s.size()));
      return true;
    }
    AppendKey(s);
    next_ = key_size_ > sizeof key_
                ? Member::kNone
                : Match(contexts_[depth_ - 1], std::string_view(key_, key_size_));
    key_size_ = 0;
    return true;
  }

  // next_ stays as it is until the string's last piece.
  bool on_string_part(json::string_view s, std::size_t, error_code& ec) {
    if (next_ == Member::kNone) return true;
    return StringPart(s, ec);
  }
  bool on_string(json::string_view s, std::size_t, error_code& ec) {
    if (next_ == Member::kNone) return true;
    return String(s, ec);
  }

  bool on_number_part(json::string_view s, error_code&) {
    // Only the text of a Replicas value is kept, for its error text.
    if (next_ == Member::kReplicas) AppendNumber(s);
    return true;
  }
  bool on_int64(std::int64_t v, json::string_view s, error_code& ec) {
    if (next_ == Member::kNone) return true;
    return Number(
        v >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(v)) : std::nullopt, s, ec);
  }
  bool on_uint64(std::uint64_t v, json::string_view s, error_code& ec) {
    if (next_ == Member::kNone) return true;
    return Number(v, s, ec);
  }
  bool on_double(double, json::string_view s, error_code& ec) {
    if (next_ == Member::kNone) return true;
    return Number(std::nullopt, s, ec);
  }

  bool on_bool(bool, error_code& ec) {
    if (next_ == Member::kNone) return true;
    return TypeError(Kind::kBool, ec);  // no member read is a bool
  }

  bool on_null(error_code&) {
    if (next_ == Member::kNone) return true;
    Null();
    return true;
  }

  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }

 private:
  // After a value: the list's next element, or a member still to be named by its key.
  void ValueDone() {
    next_ =
        depth_ > 0 && contexts_[depth_ - 1] == Context::kList ? Member::kElement : Member::kNone;
  }

  // Whether a value of JSON kind `kind` may fill next_; records the type error otherwise.
  bool Accept(Kind kind, error_code& ec) {
    if (FieldOf(next_).kind == kind) [[likely]] {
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
    error += FieldOf(next_).where;
    ec = json::error::exception;
    return false;
  }

  // The kept string a Name or Image value goes to.
  std::string* Target() {
    if (next_ == Member::kName) return &services.back().name;
    if (next_ == Member::kImage) return &*services.back().containerImage;
    return nullptr;
  }

  bool StringPart(json::string_view s, error_code& ec) {
    if (!in_string_) {
      if (!Accept(Kind::kString, ec)) return false;
      in_string_ = true;
      capture_ = Target();
      if (capture_ != nullptr) capture_->clear();
    }
    if (capture_ != nullptr) capture_->append(s.data(), s.size());
    return true;
  }

  bool String(json::string_view s, error_code& ec) {
    std::string* target = capture_;
    if (in_string_) {
      if (target != nullptr) target->append(s.data(), s.size());
      in_string_ = false;
      capture_ = nullptr;
    } else {
      if (!Accept(Kind::kString, ec)) return false;
      target = Target();
      if (target != nullptr) target->assign(s.data(), s.size());
    }
    if (target != nullptr) MakeValidUtf8(*target);
    ValueDone();
    return true;
  }

  void AppendNumber(json::string_view s) {
    const std::size_t n = std::min(s.size(), sizeof number_ - number_size_);
    std::memcpy(number_ + number_size_, s.data(), n);
    number_size_ += n;
  }

  bool Number(std::optional<std::uint64_t> value, json::string_view last, error_code& ec) {
    if (next_ != Member::kReplicas) return TypeError(Kind::kNumber, ec);  // no other is a number
    if (!value) {
      AppendNumber(last);
      return TypeError(Kind::kNumber, ec, std::string_view(number_, number_size_));
    }
    number_size_ = 0;
    services.back().replicas = *value;
    ValueDone();
    return true;
  }

  // null leaves a plain member as it was and clears an optional one.
  void Null() {
    switch (next_) {
      case Member::kElement:  // a null element: a service with nothing set
        services.emplace_back();
        break;
      case Member::kContainerSpec:
        services.back().containerImage.reset();
        break;
      case Member::kReplicated:
        services.back().replicated = false;
        services.back().replicas.reset();
        break;
      case Member::kReplicas:
        services.back().replicas.reset();
        break;
      default:  // kList: a null list, no services
        break;
    }
    ValueDone();
  }

  bool BeginContainer(Kind kind, error_code& ec) {
    if (!Accept(kind, ec)) return false;
    Context context;
    switch (next_) {
      case Member::kList:
        context = Context::kList;
        break;
      case Member::kElement:
        services.emplace_back();
        context = Context::kService;
        break;
      case Member::kSpec:
        context = Context::kSpec;
        break;
      case Member::kTaskTemplate:
        context = Context::kTaskTemplate;
        break;
      case Member::kMode:
        context = Context::kMode;
        break;
      case Member::kContainerSpec:
        if (!services.back().containerImage) services.back().containerImage.emplace();
        context = Context::kContainerSpec;
        break;
      default:  // kReplicated: the only other member that is an object
        services.back().replicated = true;
        context = Context::kReplicated;
        break;
    }
    contexts_[depth_++] = context;
    next_ = context == Context::kList ? Member::kElement : Member::kNone;
    return true;
  }

  bool EndContainer() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    --depth_;
    ValueDone();
    return true;
  }

  // Gathers a key that arrives in pieces (split across writes, or holding escapes). No member
  // we look for is longer than key_; a longer key only counts its length.
  void AppendKey(json::string_view s) {
    if (key_size_ + s.size() <= sizeof key_) {
      std::memcpy(key_ + key_size_, s.data(), s.size());
    }
    key_size_ += s.size();
  }

  // Where the value now starting goes: kNone inside a skipped container (skip_ > 0) and for a
  // member not read.
  Member next_ = Member::kList;
  std::size_t skip_ = 0;  // depth inside a container not read
  // The containers being read, outermost first: the list, a service, then at most three
  // members (Spec.TaskTemplate.ContainerSpec or Spec.Mode.Replicated).
  Context contexts_[5] = {};
  std::size_t depth_ = 0;
  std::size_t key_size_ = 0;  // bytes of the key gathered so far; more than key_ when too long
  char key_[16] = {};
  bool in_string_ = false;
  std::string* capture_ = nullptr;  // where the string being read goes, if kept
  std::size_t number_size_ = 0;
  char number_[64] = {};  // the text of a Replicas number, cut at 64 characters, for error texts
};

// Nesting up to Go's own limit; bytes that are not UTF-8 pass the parser unchecked, as Go's
// decoder lets them pass in strings it skips (the kept ones are repaired by MakeValidUtf8), which
// also spares the parser a validation pass over every string.
json::parse_options Options() {
  json::parse_options options;
  options.max_depth = 10000;
  options.allow_invalid_utf8 = true;
  return options;
}

}  // namespace

struct ServiceListDecoder::Impl {
  json::basic_parser<Handler> parser{Options()};
  std::size_t offset = 0;
  bool seen_value = false;  // a non-blank byte has arrived
  std::optional<Error> error;

  Result<void> Check(const error_code& ec, std::size_t consumed) {
    offset += consumed;
    if (!ec) return {};
    if (!parser.handler().error.empty()) {
      error = Error(parser.handler().error);
    } else {
      error = Error("json: " + ec.message() + " at offset " + std::to_string(offset));
    }
    return std::unexpected(*error);
  }
};

ServiceListDecoder::ServiceListDecoder() : impl_(std::make_unique<Impl>()) {}
ServiceListDecoder::~ServiceListDecoder() = default;

bool ServiceListDecoder::Done() const { return impl_->parser.done(); }

Result<void> ServiceListDecoder::Write(std::string_view bytes) {
  if (impl_->error) return std::unexpected(*impl_->error);
  if (impl_->parser.done() || bytes.empty()) return {};
  if (!impl_->seen_value) {
    impl_->seen_value = bytes.find_first_not_of(" \t\r\n") != std::string_view::npos;
  }
  error_code ec;
  const std::size_t consumed = impl_->parser.write_some(true, bytes.data(), bytes.size(), ec);
  return impl_->Check(ec, consumed);
}

Result<std::vector<SwarmService>> ServiceListDecoder::Finish() {
  if (impl_->error) return std::unexpected(*impl_->error);
  if (!impl_->parser.done()) {
    if (!impl_->seen_value) return Fail("EOF");
    error_code ec;
    impl_->parser.write_some(false, nullptr, 0, ec);
    if (ec == json::error::incomplete) return Fail("unexpected EOF");
    if (auto checked = impl_->Check(ec, 0); !checked) return std::unexpected(checked.error());
  }
  return std::move(impl_->parser.handler().services);
}

}  // namespace brannock::metrics
