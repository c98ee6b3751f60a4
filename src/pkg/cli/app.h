#pragma once

#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/cli/flag.h"

namespace brannock::cli {

// What a parse asks the process to do.
struct ParseOutcome {
  enum class Action {
    kContinue,  // the command line is good: every value is stored
    kHelp,      // write `text` (the help) to standard error, exit with status 0
    kOutput,    // a hidden option ran: write `text` to standard output, exit with status 0
    kError,     // write "<app>: error: <text>, try --help" to standard error, exit with status 1
  };
  Action action = Action::kContinue;
  std::string text;
};

// A command-line parser with generated help. The parser's own options come first: --help and the
// hidden --help-long, --help-man, --completion-bash, --completion-script-bash and
// --completion-script-zsh; the program declares its options after them, in help order.
//
// Words: "--name", "--name=value" or "--name value" (a value option takes the next word, whatever
// it is); "--no-name" turns a switch off; "-x", "-xvalue" (the rest of the word, "=" included) or
// "-x value"; after a short switch the rest of the word is read as more short options; "--" ends
// the options; a word before "--" starting with '@' is replaced by the lines of that file (the
// lines themselves are not expanded again, so a file that names itself does no harm). Names are
// matched exactly. The program takes no positional words, and each option may be given once.
//
// Not thread-safe: declare and parse on one thread at start-up; the values are read-only after.
class App {
 public:
  App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Declares an option. The reference stays valid for the App's lifetime.
  cli::Flag& Flag(std::string name, std::string help);
  // The built-in --help, so that a module can give it a short form.
  cli::Flag& HelpFlag() { return *help_flag_; }

  // The application name shown in the help and in error lines; Parse sets it from argument 0.
  void SetName(std::string name) { name_ = std::move(name); }
  const std::string& name() const { return name_; }
  // Columns the help is wrapped to; Parse sets it from $COLUMNS or the terminal on standard error.
  void SetWidth(int columns) { width_ = columns; }

  // Parses the words after argument 0 and stores the values; never exits. In order: reads the words
  // up to the first word error (unknown option, missing value, stray word, failed @file); applies
  // the defaults of the options not given; stores the given values up to the first value or
  // repetition error; runs a hidden option that was read (completion first); reports the word
  // error; shows the help if asked for; reports the value error.
  ParseOutcome TryParse(std::span<const std::string> args);

  // Sets the name from argument 0 (its last path element), parses, and returns only when the
  // command line is good; otherwise writes the outcome and ends the process.
  void Parse(int argc, const char* const* argv);

  std::string Help() const;

  // An option read from the command line with its value as text ("true" or "false" for a switch).
  struct Element {
    const cli::Flag* flag;
    std::string value;
  };

 private:
  // The output of the first hidden option among `elements` that is on, if any.
  std::optional<ParseOutcome> HiddenOutput(std::span<const std::string> args,
                                           const std::vector<Element>& elements) const;

  std::deque<cli::Flag> flags_;
  std::string name_;
  int width_ = 80;
  cli::Flag* help_flag_;
  cli::Flag* help_long_flag_;
  cli::Flag* help_man_flag_;
  cli::Flag* completion_flag_;
  cli::Flag* bash_script_flag_;
  cli::Flag* zsh_script_flag_;
  // Targets of the built-in switches; the parse reads its own elements instead.
  bool help_ = false;
  bool help_long_ = false;
  bool help_man_ = false;
  bool completion_ = false;
  bool bash_script_ = false;
  bool zsh_script_ = false;
};

// The process-wide parser, on which every module declares its options at start-up.
App& CommandLine();

// The last element of a slash-separated path, trailing slashes ignored: "/" for a path of slashes
// only, "." for an empty one (Go's filepath.Base).
std::string BaseName(std::string_view path);

}  // namespace brannock::cli
