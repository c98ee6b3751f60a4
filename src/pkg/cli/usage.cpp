/*
 * Turns a list of flags into help text, a manual page and completion candidates, and an
 * application name into shell scripts that ask for those candidates. Each function builds and
 * returns a string from its arguments alone, so there is no shared state and no required order of
 * calls. The two scripts run the program with --completion-bash and the words up to the cursor,
 * which is the input Completions works on. An empty answer makes both shells fall back to file
 * names. Text bound for roff or a shell goes through its own escaping helper first.
 */
#include "pkg/cli/usage.h"

#include <algorithm>
#include <sstream>
#include <vector>

#include "pkg/units/utf8.h"

namespace brannock::cli {
namespace {

// First-column widths from this size on do not widen the column.
constexpr std::size_t kMaxColumn = 30;
constexpr std::size_t kIndent = 2;
constexpr std::size_t kPadding = 2;

std::string ShortText(char32_t letter) {
  std::string text;
  units::AppendRune(text, letter);
  return text;
}

// Fills lines greedily and treats each run of blanks, tabs and newlines as one break, so line
// breaks in the input are lost. Widths are counted in bytes. A word longer than `width` is not
// split but gets a line to itself. The result holds at least one line, an empty one for blank
// text, and FormatHelp relies on that.
std::vector<std::string> Wrap(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') ++i;
    if (start == i) break;
    std::string_view word = text.substr(start, i - start);
    // The 1 is the joining blank: at width 10, "hello" and "world" need 5 + 1 + 5 = 11, so "world"
    // starts a new line.
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines.push_back(line);
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
  }
  if (!line.empty() || lines.empty()) lines.push_back(line);
  return lines;
}

// Roff text: backslashes and hyphens escaped, and a leading control character neutralised.
std::string Roff(std::string_view text) {
  std::string out;
  // One pass over the input, so the backslashes added here are not escaped again.
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// A shell function name derived from the application name: letters, digits and '_' only.
std::string FunctionName(std::string_view app) {
  // The leading '_' keeps the name valid when the application name starts with a digit; "my-app"
  // gives "_my_app_completion".
  std::string name = "_";
  for (char c : app) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    name += ok ? c : '_';
  }
  return name + "_completion";
}

bool IsPlainWord(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '+' || c == '-';
  });
}

// The application name as one single-quoted shell word.
std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so this closes the quote, adds an escaped one
      // and opens it again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Matches a whole word only: "--name=value" finds nothing, as its value is already there, and
// neither do several short letters in one word. Hidden flags are found too, since they can take a
// value as well.
const Flag* FindForCompletion(std::string_view word, const std::deque<Flag>& flags) {
  for (const Flag& flag : flags) {
    if (word.starts_with("--") && word.substr(2) == flag.name()) return &flag;
    if (flag.short_name() != 0 && word.size() > 1 && word[0] == '-' && word[1] != '-' &&
        word.substr(1) == ShortText(flag.short_name())) {
      return &flag;
    }
  }
  return nullptr;
}

}  // namespace

std::string FormatHelp(std::string_view app, const std::deque<Flag>& flags, int width) {
  // Hidden flags don't count: a short form that is not shown must not indent the other rows.
  const bool have_short = std::any_of(
      flags.begin(), flags.end(), [](const Flag& f) { return !f.hidden() && f.short_name() != 0; });
  std::vector<std::pair<std::string, std::string>> rows;
  for (const Flag& flag : flags) {
    if (flag.hidden()) continue;
    std::string left;
    if (flag.short_name() != 0) {
      left = "-" + ShortText(flag.short_name()) + ", --" + flag.name();
    } else {
      // Four blanks take the place of "-h, ", so the long names line up.
      left = (have_short ? "    --" : "--") + flag.name();
    }
    if (flag.takes_value()) left += "=" + flag.FormatPlaceHolder();
    rows.emplace_back(std::move(left), flag.help());
  }
  std::size_t column = 0;
  for (const auto& row : rows) {
    if (row.first.size() < kMaxColumn) column = std::max(column, row.first.size());
  }
  // Signed on purpose, as a narrow `width` makes this negative. With "-h, --help" as the widest
  // row, column is 10 and a width of 80 leaves 80 - 14 = 66 for the help.
  const int wrap_width = width - static_cast<int>(column + kPadding + kIndent);
  const std::string indent(kIndent, ' ');
  const std::string offset(column + kPadding, ' ');

  std::string out = "usage: " + std::string(app) + " [<flags>]\n\nFlags:\n";
  for (const auto& [left, help] : rows) {
    // The clamp to 1 comes before the cast, which would turn a negative width into a huge one.
    std::vector<std::string> lines = Wrap(help, static_cast<std::size_t>(std::max(wrap_width, 1)));
    out += indent + left;
    if (left.size() >= kMaxColumn) {
      out += "\n" + indent + offset;
    } else {
      // Cannot wrap below zero: each row shorter than kMaxColumn was counted in `column`.
      out += std::string(column - left.size() + kPadding, ' ');
    }
    out += lines[0];
    // An empty help text leaves no trailing blanks behind.
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out += "\n";
    for (std::size_t i = 1; i < lines.size(); ++i) out += indent + offset + lines[i] + "\n";
  }
  out += "\n";
  return out;
}

std::string FormatManPage(std::string_view app, const std::deque<Flag>& flags) {
  std::string out;
  out += ".TH " + Roff(app) + " 1\n";
  out += ".SH NAME\n" + Roff(app) + "\n";
  out += ".SH SYNOPSIS\n.TP\n\\fB" + Roff(app) + " [<flags>]\\fR\n";
  out += ".SH OPTIONS\n";
  for (const Flag& flag : flags) {
    if (flag.hidden()) continue;
    std::string entry;
    if (flag.short_name() != 0) entry = "-" + ShortText(flag.short_name()) + ", ";
    entry += "--" + flag.name();
    if (flag.takes_value()) entry += "=" + flag.FormatPlaceHolder();
    // The font escapes stay outside Roff, which would otherwise print their backslashes as text.
    out += ".TP\n\\fB" + Roff(entry) + "\\fR\n" + Roff(flag.help()) + "\n";
  }
  return out;
}

std::string Completions(std::span<const std::string> words, const std::deque<Flag>& flags) {
  // The word under the cursor is left out of the search, so a "--" still being typed lists the
  // flags. The check for empty keeps end() - 1 valid.
  if (!words.empty()) {
    // After "--" every word is an ordinary word: nothing to offer.
    if (std::find(words.begin(), words.end() - 1, "--") != words.end() - 1) return "";
  }
  const std::string current = words.empty() ? "" : words.back();
  if (words.size() >= 2) {
    const Flag* previous = FindForCompletion(words[words.size() - 2], flags);
    if (previous != nullptr && previous->takes_value()) return "";
  }
  if (!current.empty() && current[0] != '-') return "";
  std::string out;
  for (const Flag& flag : flags) {
    if (flag.hidden()) continue;
    std::string candidate = "--" + flag.name();
    // An empty word, "-" and "--" match every visible flag, "--he" matches "--help", and "-h"
    // matches none because only long forms are offered.
    if (candidate.starts_with(current)) out += candidate + "\n";
  }
  return out;
}

// The slice of COMP_WORDS starts after the program name and ends with the word under the cursor,
// quoted so that an empty last word is still passed. `-o default` brings in file names when
// COMPREPLY stays empty.
std::string BashCompletionScript(std::string_view app) {
  const std::string fn = FunctionName(app);
  std::ostringstream out;
  out << fn << "() {\n"
      << "    local cur opts\n"
      << "    COMPREPLY=()\n"
      << "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
      // The program's start-up log line goes to standard error: kept off the terminal.
      << "    opts=$(\"${COMP_WORDS[0]}\" --completion-bash \"${COMP_WORDS[@]:1:$COMP_CWORD}\" "
         "2>/dev/null)\n"
      << "    COMPREPLY=( $(compgen -W \"${opts}\" -- \"${cur}\") )\n"
      << "    return 0\n"
      << "}\n"
      << "complete -F " << fn << " -o default " << ShellQuote(app) << "\n";
  return out.str();
}

// `(f)` splits the answer at newlines into one candidate each, and `(@)` inside the quotes keeps
// the words separate, empty ones included.
std::string ZshCompletionScript(std::string_view app) {
  const std::string fn = FunctionName(app);
  std::ostringstream out;
  out << "#compdef " << (IsPlainWord(app) ? std::string(app) : ShellQuote(app)) << "\n"
      << "\n"
      << fn << "() {\n"
      << "    local -a opts\n"
      << "    opts=(${(f)\"$(\"${words[1]}\" --completion-bash \"${(@)words[2,CURRENT]}\" "
         "2>/dev/null)\"})\n"
      << "    if (( ${#opts} )); then\n"
      << "        compadd -- \"${opts[@]}\"\n"
      << "    else\n"
      << "        _files\n"
      << "    fi\n"
      << "}\n"
      << "\n"
      // Installed as _<app> in $fpath, the file is the body of a function compinit autoloads at
      // the first completion (the #compdef line registered it): complete at once. Sourced, it
      // registers its function.
      << "if [[ \"${funcstack[1]}\" == " << ShellQuote("_" + std::string(app)) << " ]]; then\n"
      << "    " << fn << " \"$@\"\n"
      << "else\n"
      << "    if ! (( $+functions[compdef] )); then\n"
      << "        autoload -U compinit && compinit\n"
      << "    fi\n"
      << "    compdef " << fn << " " << ShellQuote(app) << "\n"
      << "fi\n";
  return out.str();
}

}  // namespace brannock::cli
