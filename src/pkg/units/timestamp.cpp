/*
 * Converts a timestamp text to epoch seconds in one pass from left to right. Digits and Take share
 * the cursor `pos` and move it only on success, so ParseTimestamp can try alternatives at the same
 * place; a required part that is missing ends the parse with nothing. Each date field is checked
 * before DaysFromCivil turns the date into a day count.
 */
#include "pkg/units/timestamp.h"

#include <cstdint>

namespace brannock::units {
namespace {

// Reads exactly `n` decimal digits at `pos`, advancing it.
std::optional<int> Digits(std::string_view text, std::size_t& pos, std::size_t n) {
  if (pos + n > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += n;
  return value;
}

bool Take(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

bool IsLeap(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// `month` must be 1 to 12, as it indexes the table; ParseTimestamp checks it first.
int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  // Years run from March here, so January and February count with the year before and a leap day
  // comes last.
  y -= m <= 2;
  // Division cuts toward zero, hence the shift by 399: year -1 (January of year 0) must land in
  // era -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Day of the March-based year, from 0: March 1 gives 0, January 1 gives (153 * 10 + 2) / 5 =
  // 306.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For 1970-01-01, era 4 gives 584388 and `doe` is 135080,
  // which add up to 719468, so the result is 0.
  return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<double> ParseTimestamp(std::string_view text) {
  std::size_t pos = 0;
  const auto year = Digits(text, pos, 4);
  if (!year || !Take(text, pos, '-')) return std::nullopt;
  const auto month = Digits(text, pos, 2);
  if (!month || *month < 1 || *month > 12 || !Take(text, pos, '-')) return std::nullopt;
  const auto day = Digits(text, pos, 2);
  if (!day || *day < 1 || *day > DaysInMonth(*year, *month)) return std::nullopt;
  if (!Take(text, pos, 'T') && !Take(text, pos, 't')) return std::nullopt;
  const auto hour = Digits(text, pos, 2);
  if (!hour || *hour > 23 || !Take(text, pos, ':')) return std::nullopt;
  const auto minute = Digits(text, pos, 2);
  if (!minute || *minute > 59 || !Take(text, pos, ':')) return std::nullopt;
  const auto second = Digits(text, pos, 2);
  if (!second || *second > 59) return std::nullopt;

  std::int64_t nanos = 0;  // digits past the ninth are below the clock's resolution
  if (Take(text, pos, '.')) {
    const std::size_t first = pos;
    std::int64_t scale = 100'000'000;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
      // The first digit counts tenths, so ".5" adds 500,000,000. After nine digits `scale` is 0:
      // further digits are consumed but add nothing.
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
    }
    if (pos == first) return std::nullopt;
  }

  std::int64_t offset = 0;  // seconds east of UTC
  if (!Take(text, pos, 'Z') && !Take(text, pos, 'z')) {
    if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return std::nullopt;
    const int sign = text[pos++] == '-' ? -1 : 1;
    const auto hours = Digits(text, pos, 2);
    if (!hours || *hours > 23 || !Take(text, pos, ':')) return std::nullopt;
    const auto minutes = Digits(text, pos, 2);
    if (!minutes || *minutes > 59) return std::nullopt;
    // The sign covers hours and minutes alike: "-01:30" gives -5400.
    offset = sign * (*hours * 3600 + *minutes * 60);
  }
  if (pos != text.size()) return std::nullopt;

  // Local time east of UTC is ahead, so the offset is subtracted: 20:30:32+01:00 is 19:30:32Z.
  const std::int64_t seconds =
      DaysFromCivil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
  // The fraction is added before 1970 too: 1969-12-31T23:59:59.5Z is -1 + 0.5 = -0.5.
  return static_cast<double>(seconds) + static_cast<double>(nanos) / 1e9;
}

}  // namespace brannock::units
