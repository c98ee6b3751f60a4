/*
 * Holds an option's declaration and converts its text into the variable bound to it. The type of
 * the bound pointer, kept in a variant, decides how Set reads a value and how the help shows a
 * default. Given values and defaults both go through Set, so they follow the same rules.
 */
#include "pkg/cli/flag.h"

#include <utility>

#include "pkg/units/duration.h"
#include "pkg/units/number.h"
#include "pkg/units/quote.h"

namespace brannock::cli {
namespace {

// 1, t, T, true, TRUE and True are true; 0, f, F, false, FALSE and False are false (Go's
// strconv.ParseBool, whose error text it gives for anything else). Switches only ever receive
// "true" or "false" from the parse, but a declared default may be any of these forms.
Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False")
    return false;
  return Fail("strconv.ParseBool: parsing " + units::Quote(s) + ": invalid syntax");
}

}  // namespace

Flag::Flag(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}

Flag& Flag::Short(char letter) {
  // Through unsigned char, since a plain char may be signed: byte 0xE9 stays 0xE9 and does not
  // become 0xFFFFFFE9.
  short_ = static_cast<unsigned char>(letter);
  return *this;
}

Flag& Flag::Default(std::string value) {
  default_ = std::move(value);
  return *this;
}

Flag& Flag::Hidden() {
  hidden_ = true;
  return *this;
}

Flag& Flag::PlaceHolder(std::string text) {
  placeholder_ = std::move(text);
  return *this;
}

// Only the pointer is kept, so the variable must outlive every Set; a second binding call replaces
// the first.
void Flag::String(std::string* target) { target_ = target; }
void Flag::Duration(std::chrono::nanoseconds* target) { target_ = target; }
void Flag::Int64(std::int64_t* target) { target_ = target; }
void Flag::Bool(bool* target) { target_ = target; }

std::string Flag::FormatPlaceHolder() const {
  // An empty placeholder counts as none.
  if (placeholder_ && !placeholder_->empty()) return *placeholder_;
  if (default_) {
    if (std::holds_alternative<std::string*>(target_)) return units::Quote(*default_);
    return *default_;
  }
  std::string upper = name_;
  for (char& c : upper) {
    // Only ASCII letters change: "listen-address" becomes "LISTEN-ADDRESS".
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

// Const because it writes through the pointer and leaves the flag itself unchanged. When the text
// does not parse, the variable keeps its old value.
Result<void> Flag::Set(std::string_view value) const {
  struct Visitor {
    std::string_view value;
    // A flag with no variable bound accepts any text and drops it.
    Result<void> operator()(std::monostate) const { return {}; }
    Result<void> operator()(std::string* t) const {
      *t = std::string(value);
      return {};
    }
    Result<void> operator()(std::chrono::nanoseconds* t) const {
      auto d = units::ParseDuration(value);
      if (!d) return std::unexpected(d.error());
      *t = *d;
      return {};
    }
    Result<void> operator()(std::int64_t* t) const {
      auto n = units::ParseInt64Float(value);
      if (!n) return std::unexpected(n.error());
      *t = *n;
      return {};
    }
    Result<void> operator()(bool* t) const {
      auto b = ParseBool(value);
      if (!b) return std::unexpected(b.error());
      *t = *b;
      return {};
    }
  };
  return std::visit(Visitor{value}, target_);
}

}  // namespace brannock::cli
