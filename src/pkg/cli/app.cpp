/*
 * Turns the command line into stored option values or a single outcome for the process to act on.
 * Parse passes the words to TryParse, where ReadWords pulls tokens from a Tokenizer and matches
 * them to declared flags, storing nothing yet. ApplyDefaults and StoreValues then write through
 * the flags, and the order of the checks after them decides which outcome wins. The Tokenizer
 * needs the flag list too, because the tail of a short word is a value or more options depending
 * on the flag. Elements point into the App's deque, so flags are declared before parsing.
 */
#include "pkg/cli/app.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "pkg/cli/args_file.h"
#include "pkg/cli/usage.h"
#include "pkg/units/utf8.h"

namespace brannock::cli {
namespace {

// For kLong and kShort the value is the name without its dashes, for kArg the word itself, for
// kError the message to report.
struct Token {
  enum class Type { kLong, kShort, kArg, kError, kEnd };
  Type type;
  std::string value;
};

// Splits the command line into tokens, expanding @file words on the way. `expand` is false for
// words that came out of a file.
class Tokenizer {
 public:
  // Only the words given here may expand an @file. The flags are held by reference and must
  // outlive the tokenizer.
  Tokenizer(std::span<const std::string> args, const std::deque<Flag>& flags) : flags_(flags) {
    for (const std::string& arg : args) words_.push_back({arg, true});
  }

  // A pushed-back value comes out here only when the option before it did not claim it. For a
  // switch written "--help=x", the "x" returns as a kArg, which ReadWords reports as unexpected.
  Token Next() {
    if (!pushed_.empty()) {
      Token t = std::move(pushed_.back());
      pushed_.pop_back();
      return t;
    }
    // Loops because "--" and an @file word give no token of their own; a file without words simply
    // leads on to the next word.
    for (;;) {
      if (words_.empty()) return {Token::Type::kEnd, ""};
      Word word = std::move(words_.front());
      words_.pop_front();
      const std::string& w = word.text;
      if (args_only_) return {Token::Type::kArg, w};
      if (w == "--") {
        args_only_ = true;
        continue;
      }
      if (w.starts_with("--")) {
        // The first '=' splits the word: "--name=a=b" gives "name" and "a=b". "--name=" pushes an
        // empty value, so the option gets "" and does not take the next word.
        std::size_t eq = w.find('=', 2);
        if (eq != std::string::npos) pushed_.push_back({Token::Type::kArg, w.substr(eq + 1)});
        return {Token::Type::kLong,
                w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2)};
      }
      if (w.starts_with("-")) {
        // A lone "-" becomes a short option with an empty name, which OptionOf rejects as unknown.
        if (w.size() == 1) return {Token::Type::kShort, ""};
        // Decodes a whole UTF-8 character, so a letter of several bytes is not cut in the middle.
        auto [letter, size] = units::DecodeRune(std::string_view(w).substr(1));
        std::string name;
        units::AppendRune(name, letter);
        std::string rest = w.substr(1 + static_cast<std::size_t>(size));
        const Flag* flag = FindShort(letter);
        if (flag != nullptr && flag->takes_value()) {
          if (!rest.empty()) pushed_.push_back({Token::Type::kArg, std::move(rest)});
        } else if (!rest.empty()) {
          // With a switch 'v', "-vq" returns "v" and puts "-q" back at the front, to be read as a
          // word of its own. An unknown letter also comes this way, but ReadWords stops at it.
          words_.push_front({"-" + rest, word.expand});
        }
        return {Token::Type::kShort, std::move(name)};
      }
      if (w.starts_with("@") && word.expand) {
        if (auto error = Expand(w.substr(1))) return {Token::Type::kError, std::move(*error)};
        continue;
      }
      return {Token::Type::kArg, w};
    }
  }

  // The value of an option that takes one: the rest of its word, else the next word whatever it
  // is, after @file expansion. nullopt when no word is left; an error for a failed @file.
  std::optional<Result<std::string>> NextValue() {
    // Holds at most one token, since Next adds one only after finding pushed_ empty; it is the
    // rest of the word that named the option.
    if (!pushed_.empty()) {
      Token t = std::move(pushed_.back());
      pushed_.pop_back();
      return Result<std::string>(std::move(t.value));
    }
    // The word is taken without looking at its dashes, so "--name --other" stores "--other", and a
    // "--" taken here does not end the options.
    for (;;) {
      if (words_.empty()) return std::nullopt;
      Word word = std::move(words_.front());
      words_.pop_front();
      if (!args_only_ && word.expand && word.text.starts_with("@")) {
        if (auto error = Expand(word.text.substr(1))) return Result<std::string>(Fail(*error));
        continue;
      }
      return Result<std::string>(std::move(word.text));
    }
  }

 private:
  struct Word {
    std::string text;
    bool expand;
  };

  // Returns the error text, or nullopt once the lines are queued.
  std::optional<std::string> Expand(const std::string& name) {
    auto lines = ReadArgsFile(name);
    if (!lines) return lines.error().message();
    // Pushed in reverse so that lines a, b, c stand at the front as a, b, c, ahead of the words
    // that followed the @file.
    for (auto it = lines->rbegin(); it != lines->rend(); ++it) words_.push_front({*it, false});
    return std::nullopt;
  }

  const Flag* FindShort(char32_t letter) const {
    for (const Flag& flag : flags_) {
      // 0 means the flag has no short form, so it must not match even a decoded letter of 0.
      if (flag.short_name() != 0 && flag.short_name() == letter) return &flag;
    }
    return nullptr;
  }

  const std::deque<Flag>& flags_;
  // Words still to be read; file lines and the tails of short switches go back in at the front.
  std::deque<Word> words_;
  std::vector<Token> pushed_;
  bool args_only_ = false;
};

// Tries $COLUMNS, then the terminal on standard error, where --help writes, and falls back to 80.
int GuessWidth() {
  if (const char* columns = std::getenv("COLUMNS"); columns != nullptr && *columns != '\0') {
    char* end = nullptr;
    long n = std::strtol(columns, &end, 10);
    // The whole text must be a number from 1 to 99999; "80x" leaves `end` at the 'x' and is
    // ignored.
    if (*end == '\0' && n > 0 && n < 100000) return static_cast<int>(n);
  }
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

// The options read from the command line, in order, each with its value as text ("true" or
// "false" for a switch).
struct Words {
  std::vector<App::Element> elements;
  std::optional<std::string> error;  // the first word error; the words after it are not read
};

const Flag* FindLong(const std::deque<Flag>& flags, std::string_view name) {
  for (const Flag& flag : flags) {
    if (flag.name() == name) return &flag;
  }
  return nullptr;
}

// The option a long or short token names, and whether it is a switch's "--no-" form; the error
// text of an unknown option.
Result<std::pair<const Flag*, bool>> OptionOf(const Token& t, const std::deque<Flag>& flags) {
  const std::string written = (t.type == Token::Type::kLong ? "--" : "-") + t.value;
  if (t.type == Token::Type::kLong) {
    const Flag* flag = FindLong(flags, t.value);
    bool invert = false;
    // The full name is tried first, so an option declared as "no-x" wins over the negation of "x".
    // A "--no-" form of an option that takes a value is reported as unknown.
    if (flag == nullptr && t.value.starts_with("no-")) {
      flag = FindLong(flags, std::string_view(t.value).substr(3));
      invert = flag != nullptr;
    }
    if (flag == nullptr || (invert && !flag->is_switch())) {
      return Fail("unknown long flag '" + written + "'");
    }
    return std::pair{flag, invert};
  }
  const Flag* flag = nullptr;
  const auto letter = units::DecodeRune(t.value).rune;
  for (const Flag& candidate : flags) {
    // The name is empty for a lone "-", which must match no flag whatever rune the decoder returns
    // for it.
    if (!t.value.empty() && candidate.short_name() == letter) flag = &candidate;
  }
  if (flag == nullptr) return Fail("unknown short flag '" + written + "'");
  return std::pair{flag, false};
}

// Reads the words up to the first word error: an unknown option, a missing value, a stray word or
// a failed @file.
Words ReadWords(std::span<const std::string> args, const std::deque<Flag>& flags) {
  // On an error the elements already read are kept, so TryParse can still run a hidden option that
  // came before it.
  Tokenizer tokens(args, flags);
  Words words;
  for (;;) {
    Token t = tokens.Next();
    if (t.type == Token::Type::kEnd) break;
    if (t.type == Token::Type::kError) {
      words.error = std::move(t.value);
      break;
    }
    if (t.type == Token::Type::kArg) {
      words.error = "unexpected " + t.value;
      break;
    }
    auto option = OptionOf(t, flags);
    if (!option) {
      words.error = option.error().message();
      break;
    }
    const auto [flag, invert] = *option;
    if (flag->is_switch()) {
      words.elements.push_back({flag, invert ? "false" : "true"});
      continue;
    }
    auto value = tokens.NextValue();
    if (!value) {
      words.error = "expected argument for flag '" +
                    std::string(t.type == Token::Type::kLong ? "--" : "-") + t.value + "'";
      break;
    }
    if (!*value) {
      words.error = value->error().message();
      break;
    }
    words.elements.push_back({flag, std::move(**value)});
  }
  return words;
}

// Stores the default of every option not given; the first error.
std::optional<std::string> ApplyDefaults(const std::deque<Flag>& flags,
                                         const std::vector<App::Element>& elements) {
  std::set<const Flag*> given;
  for (const App::Element& e : elements) given.insert(e.flag);
  for (const Flag& flag : flags) {
    // A flag without a default is skipped, and its variable keeps the value it had before the
    // parse.
    if (given.contains(&flag) || !flag.default_value()) continue;
    if (auto r = flag.Set(*flag.default_value()); !r) return r.error().message();
  }
  return std::nullopt;
}

// Stores the given values up to the first value or repetition error, which it returns.
std::optional<std::string> StoreValues(const std::vector<App::Element>& elements) {
  std::set<const Flag*> stored;
  for (const App::Element& e : elements) {
    // Checked before Set, so "--a=1 --a=2" leaves 1 stored and returns the error; later values are
    // not stored.
    if (stored.contains(e.flag)) return "flag '" + e.flag->name() + "' cannot be repeated";
    if (auto r = e.flag->Set(e.value); !r) return r.error().message();
    stored.insert(e.flag);
  }
  return std::nullopt;
}

// Whether switch `flag` was given on (its last word need not be the one that counts: any "true").
bool Asked(const std::vector<App::Element>& elements, const Flag* flag) {
  // "--help --no-help" still counts as asked: the repetition error from StoreValues is reported
  // only after the help check.
  return std::ranges::any_of(
      elements, [&](const App::Element& e) { return e.flag == flag && e.value == "true"; });
}

}  // namespace

// The kept pointers stay valid because adding to the end of a deque does not move its elements.
// None of these switches has a default, so their targets stay false unless given.
App::App() {
  help_flag_ = &Flag("help", "Show context-sensitive help (also try --help-long and --help-man).");
  help_flag_->Bool(&help_);
  help_long_flag_ = &Flag("help-long", "Generate long help.").Hidden();
  help_long_flag_->Bool(&help_long_);
  help_man_flag_ = &Flag("help-man", "Generate a man page.").Hidden();
  help_man_flag_->Bool(&help_man_);
  completion_flag_ =
      &Flag("completion-bash", "Output possible completions for the given args.").Hidden();
  completion_flag_->Bool(&completion_);
  bash_script_flag_ =
      &Flag("completion-script-bash", "Generate completion script for bash.").Hidden();
  bash_script_flag_->Bool(&bash_script_);
  zsh_script_flag_ = &Flag("completion-script-zsh", "Generate completion script for ZSH.").Hidden();
  zsh_script_flag_->Bool(&zsh_script_);
}

cli::Flag& App::Flag(std::string name, std::string help) {
  return flags_.emplace_back(std::move(name), std::move(help));
}

std::string App::Help() const { return FormatHelp(name_, flags_, width_); }

ParseOutcome App::TryParse(std::span<const std::string> args) {
  using Action = ParseOutcome::Action;
  // Errors are held back rather than returned at once. "--help-long --bogus" prints the help,
  // while "--help --bogus" reports the unknown flag; a value that fails to parse does not hide
  // either help. Only a bad default ends the parse before all of these.
  Words words = ReadWords(args, flags_);
  if (auto error = ApplyDefaults(flags_, words.elements)) {
    return {Action::kError, std::move(*error)};
  }
  std::optional<std::string> value_error = StoreValues(words.elements);
  if (auto output = HiddenOutput(args, words.elements)) return std::move(*output);
  if (words.error) return {Action::kError, std::move(*words.error)};
  if (Asked(words.elements, help_flag_)) return {Action::kHelp, Help()};
  if (value_error) return {Action::kError, std::move(*value_error)};
  return {};
}

// The completion wins over the other hidden options, since its words may hold any other option.
std::optional<ParseOutcome> App::HiddenOutput(std::span<const std::string> args,
                                              const std::vector<Element>& elements) const {
  using Action = ParseOutcome::Action;
  if (Asked(elements, completion_flag_)) {
    std::vector<std::string> words(args.begin(), args.end());
    // The completion switch itself is not one of the words to complete. When it came from an @file
    // it is not in `args`, and nothing is removed.
    auto it = std::find(words.begin(), words.end(), "--completion-bash");
    if (it != words.end()) words.erase(it);
    return ParseOutcome{Action::kOutput, Completions(words, flags_)};
  }
  // The first in command-line order wins: "--help-man --help-long" gives the man page.
  for (const Element& e : elements) {
    if (e.value != "true") continue;
    if (e.flag == help_long_flag_) return ParseOutcome{Action::kOutput, Help()};
    if (e.flag == help_man_flag_)
      return ParseOutcome{Action::kOutput, FormatManPage(name_, flags_)};
    if (e.flag == bash_script_flag_) {
      return ParseOutcome{Action::kOutput, BashCompletionScript(name_)};
    }
    if (e.flag == zsh_script_flag_)
      return ParseOutcome{Action::kOutput, ZshCompletionScript(name_)};
  }
  return std::nullopt;
}

void App::Parse(int argc, const char* const* argv) {
  // With no argument 0 the name becomes ".", as BaseName gives for an empty path.
  SetName(BaseName(argc > 0 && argv[0] != nullptr ? argv[0] : ""));
  // Must come before TryParse, which builds the help text with this width.
  SetWidth(GuessWidth());
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ParseOutcome outcome = TryParse(args);
  switch (outcome.action) {
    case ParseOutcome::Action::kContinue:
      return;
    case ParseOutcome::Action::kHelp:
      std::fputs(outcome.text.c_str(), stderr);
      std::fflush(stderr);
      std::exit(0);
    case ParseOutcome::Action::kOutput:
      std::fwrite(outcome.text.data(), 1, outcome.text.size(), stdout);
      std::fflush(stdout);
      std::exit(0);
    case ParseOutcome::Action::kError: {
      // For a program started as "/usr/bin/app" with a stray word "foo" this reads "app: error:
      // unexpected foo, try --help".
      std::string line = name_ + ": error: " + outcome.text + ", try --help\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
      std::exit(1);
    }
  }
}

App& CommandLine() {
  // Built on the first call, so modules can declare options without depending on the
  // initialization order of globals.
  static App app;
  return app;
}

// "/usr/bin/app//" loses its trailing slashes, then everything up to the last remaining one,
// giving "app". The loop keeps one character, so "///" ends as "/".
std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

}  // namespace brannock::cli
