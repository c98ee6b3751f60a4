/*
 * Turns log entries into text lines by filling a template with time, level, caller, message and
 * extra fields. The constructor cuts the template into pieces once. Format fills those pieces in
 * place when neither the template nor the inserted texts could make the result differ from
 * step-by-step substitution, and runs the substitution otherwise. The two paths have to agree, so
 * a change to one needs the matching change in the other. Calls from spdlog are wrapped in an
 * Entry and take the same route.
 */
#include "pkg/logger/formatter.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <iterator>
#include <utility>

#include "pkg/logger/level.h"
#include "pkg/logger/logger.h"
#include "pkg/logger/time_text.h"

namespace brannock::logger {
namespace {

constexpr std::string_view kTime = "%time%";
constexpr std::string_view kMessage = "%message%";
constexpr std::string_view kLevel = "%levelname%";
constexpr std::string_view kFilename = "%filename%";
constexpr std::string_view kLineno = "%lineno%";
constexpr std::string_view kCallerBlock = "[%filename%:%lineno%]";
constexpr std::string_view kExtends = "%extends%";

bool HasPercent(std::string_view text) {
  return std::memchr(text.data(), '%', text.size()) != nullptr;
}

// Replaces the first occurrence of `from` in `text` with `to`; no occurrence, no change.
void ReplaceFirst(std::string& text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
}

std::string_view View(const spdlog::memory_buf_t& buf) { return {buf.data(), buf.size()}; }

}  // namespace

// get_if matches the held alternative exactly, with no numeric conversion: an int64 7 gives "7",
// an int32 7 gives nothing.
std::optional<std::string> FieldText(const FieldValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* time = std::get_if<std::chrono::system_clock::time_point>(&value)) {
    spdlog::memory_buf_t buf;
    AppendTimeText(*time, buf);
    return fmt::to_string(buf);
  }
  if (const auto* flag = std::get_if<bool>(&value)) return *flag ? "true" : "false";
  if (const auto* number = std::get_if<std::int64_t>(&value)) return std::to_string(*number);
  return std::nullopt;
}

// template_ is built from log_format_, so log_format_ must stay declared before it. The settings
// are kept as given, so LogFormat() returns an empty string when the default template is in use.
Formatter::Formatter(std::string timestamp_format, std::string log_format)
    : timestamp_format_(std::move(timestamp_format)),
      log_format_(std::move(log_format)),
      template_(log_format_.empty() ? std::string(kDefaultLogFormat) : log_format_) {
  CompileTemplate();
}

// Cuts the template into '%'-free literals and placeholders. Filling those pieces in place equals
// the substitution sequence when (1) each placeholder appears once, (2) no '%' stands outside a
// placeholder, and (3) every literal between two placeholders holds a character that cannot
// appear in a placeholder name (anything but a-z), so that the closing '%' of one placeholder and
// the opening '%' of the next can never enclose a name; inserted texts are checked for '%' at
// each entry. Any other template takes the substitution sequence itself.
void Formatter::CompileTemplate() {
  // The caller block is matched at its '['. If the text there differs from the exact block, the
  // '[' becomes a literal and %filename% and %lineno% are matched as pieces of their own.
  static constexpr std::pair<std::string_view, Piece> kPlaceholders[] = {
      {kCallerBlock, Piece::kCaller}, {kTime, Piece::kTime},         {kMessage, Piece::kMessage},
      {kLevel, Piece::kLevel},        {kFilename, Piece::kFilename}, {kLineno, Piece::kLineno},
      {kExtends, Piece::kExtends},
  };
  segments_.clear();
  // Stays false on every early return below; Format then ignores whatever segments_ holds by that
  // point.
  direct_ = false;
  // Indexed by Piece, one slot per enumerator, so a new Piece needs a larger array.
  bool seen[8] = {};
  std::string literal;
  std::string_view rest = template_;
  while (!rest.empty()) {
    const auto* match = std::find_if(std::begin(kPlaceholders), std::end(kPlaceholders),
                                     [&](const auto& p) { return rest.starts_with(p.first); });
    if (match == std::end(kPlaceholders)) {
      if (rest.front() == '%') return;
      literal.push_back(rest.front());
      rest.remove_prefix(1);
      continue;
    }
    const auto index = static_cast<std::size_t>(match->second);
    if (seen[index]) return;
    seen[index] = true;
    if (!segments_.empty()) {
      // In "%levelname%message%message%" the first "%message%" a search finds starts at the
      // closing '%' of %levelname%, so filling pieces would give another line. Adjacent
      // placeholders, with an empty literal between them, are turned down here too.
      const bool separates =
          std::any_of(literal.begin(), literal.end(), [](char c) { return c < 'a' || c > 'z'; });
      if (!separates) return;
    }
    if (!literal.empty()) segments_.push_back({Piece::kLiteral, std::exchange(literal, {})});
    segments_.push_back({match->second, {}});
    rest.remove_prefix(match->first.size());
  }
  if (!literal.empty()) segments_.push_back({Piece::kLiteral, std::move(literal)});
  // In "%lineno% [%filename%:%lineno%]" substitution fills only the first %lineno% and leaves the
  // one in the block as text, while filling pieces would print both.
  const bool caller_twice = seen[static_cast<std::size_t>(Piece::kCaller)] &&
                            (seen[static_cast<std::size_t>(Piece::kFilename)] ||
                             seen[static_cast<std::size_t>(Piece::kLineno)]);
  direct_ = !caller_twice;
}

void Formatter::AppendTimestamp(std::chrono::system_clock::time_point time,
                                spdlog::memory_buf_t& dest) {
  const SplitTime split = Split(time);
  if (!timestamp_format_.empty()) {
    const std::tm tm = LocalCalendar(split.seconds);
    char buf[256];
    // strftime returns 0 when the result does not fit in buf, and the time stamp is then empty.
    const std::size_t n = std::strftime(buf, sizeof buf, timestamp_format_.c_str(), &tm);
    dest.append(std::string_view(buf, n));
    return;
  }
  // Entries within one second share the calendar work: 10:15:30.5 and 10:15:30.75 differ only in
  // the fraction, which is appended fresh between the cached date and offset.
  if (split.seconds != cached_second_) {
    const std::tm tm = LocalCalendar(split.seconds);
    spdlog::memory_buf_t buf;
    AppendDateTime(tm, 'T', buf);
    cached_date_.assign(buf.data(), buf.size());
    buf.clear();
    AppendRfc3339Offset(tm.tm_gmtoff, buf);
    cached_offset_.assign(buf.data(), buf.size());
    cached_second_ = split.seconds;
  }
  dest.append(cached_date_);
  AppendFraction(split.nanos, dest);
  dest.append(cached_offset_);
}

void Formatter::Format(const Entry& entry, spdlog::memory_buf_t& dest) {
  spdlog::memory_buf_t time;
  AppendTimestamp(entry.time, time);
  const std::string_view level = UpperLevelName(entry.level);
  // The null test matters because a string_view must not be built from a null pointer.
  const bool has_caller = !entry.caller.empty() && entry.caller.filename != nullptr;
  const std::string_view filename = has_caller ? entry.caller.filename : "";
  // Owns the digits that the string_views below point into, so it must live until the line is
  // built.
  const fmt::format_int lineno(entry.caller.line);

  // "key=value " per printed field, in the order given.
  std::string fields;
  bool fields_have_percent = false;
  for (const Field& field : entry.fields) {
    std::optional<std::string> text = FieldText(field.value);
    if (!text) continue;
    fields_have_percent = fields_have_percent || HasPercent(field.key) || HasPercent(*text);
    fields.append(field.key).append("=").append(*text).append(" ");
  }

  // A '%' in an inserted text could form a placeholder that a later substitution step replaces, so
  // such entries take the slow path. Level names and line numbers need no test, as they hold no
  // '%'.
  if (direct_ && !HasPercent(View(time)) && !HasPercent(entry.message) && !HasPercent(filename) &&
      !fields_have_percent) {
    for (const Segment& segment : segments_) {
      switch (segment.piece) {
        case Piece::kLiteral:
          dest.append(segment.literal);
          break;
        case Piece::kTime:
          dest.append(View(time));
          break;
        case Piece::kMessage:
          dest.append(entry.message);
          break;
        case Piece::kLevel:
          dest.append(level);
          break;
        case Piece::kCaller:
          if (has_caller) {
            dest.push_back('[');
            dest.append(filename);
            dest.push_back(':');
            dest.append(std::string_view(lineno.data(), lineno.size()));
            dest.push_back(']');
          }
          break;
        case Piece::kFilename:
          dest.append(has_caller ? filename : kFilename);
          break;
        case Piece::kLineno:
          dest.append(has_caller ? std::string_view(lineno.data(), lineno.size()) : kLineno);
          break;
        case Piece::kExtends:
          dest.append(fields);
          break;
      }
    }
    return;
  }

  // Earlier insertions are visible to later steps: with the template "%message% %levelname%" and
  // the message "%levelname%" at info level, the line becomes "INFO %levelname%".
  std::string text = template_;
  ReplaceFirst(text, kTime, View(time));
  ReplaceFirst(text, kMessage, entry.message);
  ReplaceFirst(text, kLevel, level);
  if (has_caller) {
    // The line number goes in before the file name, so a "%lineno%" inside a file name is left
    // alone.
    ReplaceFirst(text, kLineno, std::string_view(lineno.data(), lineno.size()));
    ReplaceFirst(text, kFilename, filename);
  } else {
    // Only the exact block is removed. A %filename% or %lineno% elsewhere stays in the line as
    // written, which the direct path copies by appending the placeholder's own text.
    ReplaceFirst(text, kCallerBlock, "");
  }
  for (const Field& field : entry.fields) {
    std::optional<std::string> value = FieldText(field.value);
    if (!value) continue;
    // Putting the placeholder back keeps a slot for the next field: a=1 and b=2 give "a=1
    // %extends%", then "a=1 b=2 %extends%", and the step after the loop removes the rest.
    ReplaceFirst(text, kExtends, field.key + "=" + *value + " " + std::string(kExtends));
  }
  ReplaceFirst(text, kExtends, "");
  dest.append(text);
}

// The message is a view into `msg`, valid for this call only. With no fields, %extends% becomes
// empty, so the default template prints two spaces before the message: "[main.cpp:42]:  hello".
void Formatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  Entry entry;
  entry.level = msg.level;
  entry.time = msg.time;
  entry.message = std::string_view(msg.payload.data(), msg.payload.size());
  if (ReportCaller()) entry.caller = msg.source;
  Format(entry, dest);
}

// The copy compiles its own template and starts with an empty time stamp cache, so the two objects
// share no state.
std::unique_ptr<spdlog::formatter> Formatter::clone() const {
  return std::make_unique<Formatter>(timestamp_format_, log_format_);
}

}  // namespace brannock::logger
