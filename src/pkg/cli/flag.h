#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "pkg/utils/error.h"

namespace brannock::cli {

// One command-line option, declared on an App. The setters return the flag for chaining; one of
// String, Duration, Int64 or Bool ends the declaration and names the variable the parse writes.
// The variable keeps its value until the parse stores the option's value or its default.
class Flag {
 public:
  Flag(std::string name, std::string help);

  // The one-letter form, given after a single dash.
  Flag& Short(char letter);
  // Applied by the parse when the command line does not give the option; read like a given value.
  Flag& Default(std::string value);
  // Left out of the help, the manual page and the completions.
  Flag& Hidden();
  // Shown after "=" in the help instead of the default or the upper-cased name.
  Flag& PlaceHolder(std::string text);

  void String(std::string* target);
  void Duration(std::chrono::nanoseconds* target);
  void Int64(std::int64_t* target);
  // A switch: takes no value; "--name" stores true, "--no-name" stores false.
  void Bool(bool* target);

  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }
  char32_t short_name() const { return short_; }
  const std::optional<std::string>& default_value() const { return default_; }
  bool hidden() const { return hidden_; }
  bool is_switch() const { return std::holds_alternative<bool*>(target_); }
  bool takes_value() const { return !is_switch(); }

  // What the help shows after "=": the placeholder, else the default (in Go quotes for a text
  // option), else the name in capitals.
  std::string FormatPlaceHolder() const;

  // Reads `value` the way the option's type requires and stores it. Errors carry the reader's
  // message (Go's time.ParseDuration or strconv.ParseFloat texts).
  Result<void> Set(std::string_view value) const;

 private:
  std::string name_;
  std::string help_;
  char32_t short_ = 0;
  std::optional<std::string> default_;
  std::optional<std::string> placeholder_;
  bool hidden_ = false;
  std::variant<std::monostate, std::string*, std::chrono::nanoseconds*, std::int64_t*, bool*>
      target_;
};

}  // namespace brannock::cli
