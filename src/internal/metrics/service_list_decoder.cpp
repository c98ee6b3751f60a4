#include "internal/metrics/service_list_decoder.h"

#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <limits>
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
  kNone,
  kElement,  // the list itself, or one of its elements

  kSpec,
  kName,
  kTaskTemplate,
  kContainerSpec,
  kImage,
  kMode,
  kReplicated,
  kReplicas
};

struct MemberInfo {
  Context parent;
  std::string_view key;
  Member member;
  std::string_view path;
  std::string_view type;
};

constexpr MemberInfo kMembers[] = {
    {Context::kService, "Spec", Member::kSpec, "Spec", "object"},
    {Context::kSpec, "Name", Member::kName, "Spec.Name", "string"},
    {Context::kSpec, "TaskTemplate", Member::kTaskTemplate, "Spec.TaskTemplate", "object"},
    {Context::kSpec, "Mode", Member::kMode, "Spec.Mode", "object"},
    {Context::kTaskTemplate, "ContainerSpec", Member::kContainerSpec,
     "Spec.TaskTemplate.ContainerSpec", "object"},
    {Context::kContainerSpec, "Image", Member::kImage, "Spec.TaskTemplate.ContainerSpec.Image",
     "string"},
    {Context::kMode, "Replicated", Member::kReplicated, "Spec.Mode.Replicated", "object"},
    {Context::kReplicated, "Replicas", Member::kReplicas, "Spec.Mode.Replicated.Replicas",
     "uint64"},
};

const MemberInfo& Info(Member member) {
  for (const auto& info : kMembers) {
    if (info.member == member) return info;
  }
  return kMembers[0];
}

// Go's decoder keeps strings as given and replaces each byte of invalid UTF-8 with U+FFFD.
std::string ValidUtf8(std::string s) {
  if (units::IsValidUtf8(s)) return s;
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
  return out;
}

class Handler {
 public:
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  std::vector<SwarmService> services;
  std::string error;  // set when a member has the wrong type

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_array_begin(error_code& ec) { return BeginContainer("array", ec); }
  bool on_object_begin(error_code& ec) { return BeginContainer("object", ec); }
  bool on_array_end(std::size_t, error_code&) { return EndContainer(); }
  bool on_object_end(std::size_t, error_code&) { return EndContainer(); }

  bool on_key_part(json::string_view s, std::size_t, error_code&) {
    AppendKey(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, error_code&) {
    AppendKey(s);
    pending_ = Member::kNone;
    if (skip_ == 0 && !key_overflow_ && !stack_.empty()) {
      for (const auto& info : kMembers) {
        if (info.parent == stack_.back() && info.key == key_) pending_ = info.member;
      }
    }
    key_.clear();
    key_overflow_ = false;
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, error_code& ec) {
    if (!in_string_) {
      in_string_ = true;
      Member slot = TakeSlot();
      if (!Accept(slot, "string", ec)) return false;
      capture_ = slot;
    }
    if (capture_ != Member::kNone) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, error_code& ec) {
    if (!on_string_part(s, 0, ec)) return false;
    in_string_ = false;
    if (capture_ == Member::kName) {
      services.back().name = ValidUtf8(std::move(text_));
    } else if (capture_ == Member::kImage) {
      services.back().containerImage = ValidUtf8(std::move(text_));
    }
    capture_ = Member::kNone;
    text_.clear();
    return true;
  }

  bool on_number_part(json::string_view s, error_code&) {
    if (skip_ > 0) return true;  // inside a skipped container: never read, never reported
    if (number_.size() < 64) number_.append(s.data(), std::min<std::size_t>(s.size(), 64));
    return true;
  }
  bool on_int64(std::int64_t v, json::string_view s, error_code& ec) {
    return Number(
        v >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(v)) : std::nullopt, s, ec);
  }
  bool on_uint64(std::uint64_t v, json::string_view s, error_code& ec) { return Number(v, s, ec); }
  bool on_double(double, json::string_view s, error_code& ec) {
    return Number(std::nullopt, s, ec);
  }

  bool on_bool(bool v, error_code& ec) {
    (void)v;
    return Accept(TakeSlot(), "bool", ec);
  }

  bool on_null(error_code&) {
    const Member slot = TakeSlot();
    if (slot == Member::kNone || stack_.empty()) return true;  // a null list: no services
    if (slot == Member::kElement) {  // a null element: a service with nothing set
      services.emplace_back();
      return true;
    }
    // null leaves a plain member as it was and clears an optional one.
    SwarmService& service = services.back();
    switch (slot) {
      case Member::kContainerSpec:
        service.containerImage.reset();
        break;
      case Member::kReplicated:
        service.replicated = false;
        service.replicas.reset();
        break;
      case Member::kReplicas:
        service.replicas.reset();
        break;
      default:
        break;
    }
    return true;
  }

  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }

 private:
  // Where the value now starting goes; kNone: nowhere (skipped data or a member not read).
  Member TakeSlot() {
    if (skip_ > 0) return Member::kNone;
    if (stack_.empty() || stack_.back() == Context::kList) return Member::kElement;
    const Member slot = pending_;
    pending_ = Member::kNone;
    return slot;
  }

  // Whether a value of JSON kind `kind` may fill the slot; records the type error otherwise.
  // Null is handled by on_null, numbers for Replicas by Number.
  bool Accept(Member slot, std::string_view kind, error_code& ec) {
    if (slot == Member::kNone) return true;
    if (stack_.empty()) {
      if (kind == "array") return true;
      return TypeError(std::string(kind), "into service list of type array", ec);
    }
    if (slot == Member::kElement) {
      if (kind == "object") return true;
      return TypeError(std::string(kind), "into service of type object", ec);
    }
    const MemberInfo& info = Info(slot);
    if (info.type == kind) return true;
    return TypeError(std::string(kind),
                     "into field " + std::string(info.path) + " of type " + std::string(info.type),
                     ec);
  }

  bool TypeError(std::string what, const std::string& where, error_code& ec) {
    error = "json: cannot unmarshal " + what + " " + where;
    ec = json::error::exception;
    return false;
  }

  bool Number(std::optional<std::uint64_t> value, json::string_view last, error_code& ec) {
    if (skip_ > 0) return true;
    on_number_part(last, ec);
    std::string text = std::move(number_);
    number_.clear();
    const Member slot = TakeSlot();
    if (slot == Member::kReplicas) {
      if (!value)
        return TypeError("number " + text,
                         "into field " + std::string(Info(slot).path) + " of type uint64", ec);
      services.back().replicas = *value;
      return true;
    }
    return Accept(slot, "number", ec);
  }

  bool BeginContainer(std::string_view kind, error_code& ec) {
    const Member slot = TakeSlot();
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (!Accept(slot, kind, ec)) return false;
    if (stack_.empty()) {
      stack_.push_back(Context::kList);
      return true;
    }
    if (slot == Member::kElement) {
      services.emplace_back();
      stack_.push_back(Context::kService);
      return true;
    }
    SwarmService& service = services.back();
    switch (slot) {
      case Member::kSpec:
        stack_.push_back(Context::kSpec);
        break;
      case Member::kTaskTemplate:
        stack_.push_back(Context::kTaskTemplate);
        break;
      case Member::kMode:
        stack_.push_back(Context::kMode);
        break;
      case Member::kContainerSpec:
        if (!service.containerImage) service.containerImage.emplace();
        stack_.push_back(Context::kContainerSpec);
        break;
      case Member::kReplicated:
        service.replicated = true;
        stack_.push_back(Context::kReplicated);
        break;
      default:
        skip_ = 1;
        break;
    }
    return true;
  }

  bool EndContainer() {
    if (skip_ > 0) {
      --skip_;
    } else if (!stack_.empty()) {
      stack_.pop_back();
    }
    pending_ = Member::kNone;
    return true;
  }

  void AppendKey(json::string_view s) {
    if (skip_ > 0 || key_overflow_) return;
    // No member we look for is longer; a longer key is just counted out.
    if (key_.size() + s.size() > 16) {
      key_overflow_ = true;
      key_.clear();
      return;
    }
    key_.append(s.data(), s.size());
  }

  std::vector<Context> stack_;  // at most 7 deep
  std::size_t skip_ = 0;        // depth inside an ignored container
  Member pending_ = Member::kNone;
  std::string key_;
  bool key_overflow_ = false;
  bool in_string_ = false;
  Member capture_ = Member::kNone;
  std::string text_;    // the string being captured (a name or an image)
  std::string number_;  // the number being read, cut at 64 characters, for error texts
};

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
