/*
 * Formats spdlog messages for a descriptor as either a plain key=value line or a coloured, padded
 * line. The first call that finds the variant undecided asks whether the descriptor is a terminal,
 * and later calls reuse the answer. The plain form prints a calendar time, the coloured form the
 * seconds since process start, and one flag turns off both. The descriptor is only probed here:
 * the text goes to the caller's buffer.
 */
#include "pkg/logger/text_formatter.h"

#include <fmt/format.h>
#include <termios.h>

#include <chrono>
#include <iterator>
#include <string_view>

#include "pkg/logger/level.h"
#include "pkg/logger/time_text.h"
#include "pkg/units/quote.h"
#include "pkg/units/utf8.h"

namespace brannock::logger {
namespace {

// Minimum width of the message column in the coloured line; longer messages are not cut.
constexpr std::size_t kMessageWidth = 44;

// Start of the process as the coloured variant counts it, taken when the library is loaded.
const std::chrono::system_clock::time_point kProcessStart = std::chrono::system_clock::now();

// True unless every byte of `text` is an ASCII letter or digit or one of - . / @ ^ _ +; such a
// text is written bare in a key=value line. The empty text needs no quoting.
bool NeedsQuoting(std::string_view text) {
  for (const char c : text) {
    const bool bare = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '/' || c == '@' || c == '^' || c == '_' ||
                      c == '+';
    if (!bare) return true;
  }
  return false;
}

// Keeps one value from running into the next key: a text with a space, '=' or quote in it is
// always written in quotes.
void AppendValue(std::string_view text, spdlog::memory_buf_t& dest) {
  if (NeedsQuoting(text)) {
    dest.append(units::Quote(text));
  } else {
    dest.append(text);
  }
}

// ANSI foreground codes: 37 white, 33 yellow, 31 red, 36 cyan. Info falls under the default.
int Colour(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return 37;
    case spdlog::level::warn:
      return 33;
    case spdlog::level::err:
    case spdlog::level::critical:
      return 31;
    default:
      return 36;
  }
}

}  // namespace

TextFormatter::TextFormatter(int fd, bool disable_timestamp)
    : fd_(fd), disable_timestamp_(disable_timestamp) {}

void TextFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  if (variant_ == Variant::kUndecided) {
    termios attrs;
    // tcgetattr succeeds only on a terminal, so a file or pipe gets the plain form. A negative
    // descriptor is not probed at all.
    variant_ = fd_ >= 0 && ::tcgetattr(fd_, &attrs) == 0 ? Variant::kColoured : Variant::kPlain;
  }
  if (variant_ == Variant::kColoured) {
    FormatColoured(msg, dest);
  } else {
    FormatPlain(msg, dest);
  }
}

void TextFormatter::FormatPlain(const spdlog::details::log_msg& msg,
                                spdlog::memory_buf_t& dest) const {
  if (!disable_timestamp_) {
    const SplitTime split = Split(msg.time);
    const std::tm tm = LocalCalendar(split.seconds);
    spdlog::memory_buf_t stamp;
    AppendDateTime(tm, 'T', stamp);
    AppendRfc3339Offset(tm.tm_gmtoff, stamp);
    dest.append(std::string_view("time="));
    // The stamp contains ':', so it comes out quoted, as in time="2025-03-04T10:15:30+08:00".
    // Fractions of a second are dropped.
    AppendValue(std::string_view(stamp.data(), stamp.size()), dest);
    dest.push_back(' ');
  }
  dest.append(std::string_view("level="));
  dest.append(LevelName(msg.level));
  const std::string_view message(msg.payload.data(), msg.payload.size());
  // An empty message leaves out the msg key altogether, so the line ends after the level.
  if (!message.empty()) {
    dest.append(std::string_view(" msg="));
    AppendValue(message, dest);
  }
  dest.push_back('\n');
}

void TextFormatter::FormatColoured(const spdlog::details::log_msg& msg,
                                   spdlog::memory_buf_t& dest) const {
  std::string_view message(msg.payload.data(), msg.payload.size());
  // One line end is dropped because the padding and the closing newline follow the message.
  if (message.ends_with('\n')) message.remove_suffix(1);
  // Cuts the name to four letters so that the columns line up: "WARNING" becomes "WARN" and
  // "ERROR" becomes "ERRO".
  const std::string_view level = UpperLevelName(msg.level).substr(0, 4);
  auto out = std::back_inserter(dest);
  fmt::format_to(out, "\x1b[{}m{}\x1b[0m", Colour(msg.level), level);
  if (!disable_timestamp_) {
    // Whole seconds, rounded toward zero and padded to at least four digits: 75.9 seconds prints
    // as [0075].
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(msg.time - kProcessStart);
    fmt::format_to(out, "[{:04d}]", elapsed.count());
  }
  dest.push_back(' ');
  dest.append(message);
  // Pads by code points, not bytes, so non-ASCII text lines up better. A message of 5 gets 39
  // spaces, one of 44 or more gets none.
  for (std::size_t n = units::RuneCount(message); n < kMessageWidth; ++n) dest.push_back(' ');
  dest.append(std::string_view(" \n"));
}

// Only the settings are passed on; the variant already chosen is not.
std::unique_ptr<spdlog::formatter> TextFormatter::clone() const {
  return std::make_unique<TextFormatter>(fd_, disable_timestamp_);
}

}  // namespace brannock::logger
