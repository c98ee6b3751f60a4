/*
 * Turns a clock instant into calendar text in the local zone, piece by piece. AppendTimeText shows
 * the whole path: Split gives whole seconds and nanoseconds, LocalCalendar turns the seconds into
 * fields, and the append functions write them out. They only add to the end of the buffer, so the
 * order of calls is the order of the text.
 */
#include "pkg/logger/time_text.h"

#include <fmt/format.h>

#include <iterator>
#include <string_view>

namespace brannock::logger {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// The sign is taken off before dividing, so that hours and minutes both come out non-negative:
// -12600 seconds gives 210 minutes and then -03:30.
void AppendOffset(long gmtoff, bool colon, spdlog::memory_buf_t& dest) {
  const char sign = gmtoff < 0 ? '-' : '+';
  const long minutes = (gmtoff < 0 ? -gmtoff : gmtoff) / 60;
  if (colon) {
    fmt::format_to(std::back_inserter(dest), "{}{:02d}:{:02d}", sign, minutes / 60, minutes % 60);
  } else {
    fmt::format_to(std::back_inserter(dest), "{}{:02d}{:02d}", sign, minutes / 60, minutes % 60);
  }
}

}  // namespace

SplitTime Split(std::chrono::system_clock::time_point time) {
  const std::int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  std::int64_t seconds = ns / kNanosPerSecond;
  std::int64_t rest = ns % kNanosPerSecond;
  // Division truncates toward zero, so an instant before the epoch leaves a negative remainder: -1
  // ns becomes second -1 with 999999999 ns.
  if (rest < 0) {
    rest += kNanosPerSecond;
    --seconds;
  }
  return {seconds, static_cast<std::uint32_t>(rest)};
}

std::tm LocalCalendar(std::int64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

void AppendDateTime(const std::tm& tm, char separator, spdlog::memory_buf_t& dest) {
  fmt::format_to(std::back_inserter(dest), "{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, separator, tm.tm_hour, tm.tm_min,
                 tm.tm_sec);
}

void AppendFraction(std::uint32_t nanos, spdlog::memory_buf_t& dest) {
  if (nanos == 0) return;
  char digits[9];
  // Filling from the right keeps the leading zeros: 1000 becomes 000001000, then .000001 once
  // trimmed.
  for (int i = 8; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + nanos % 10);
    nanos /= 10;
  }
  // Stops in time because a non-zero value below one second has a non-zero digit.
  int len = 9;
  while (digits[len - 1] == '0') --len;
  dest.push_back('.');
  dest.append(std::string_view(digits, static_cast<std::size_t>(len)));
}

void AppendRfc3339Offset(long gmtoff, spdlog::memory_buf_t& dest) {
  if (gmtoff == 0) {
    dest.push_back('Z');
  } else {
    AppendOffset(gmtoff, /*colon=*/true, dest);
  }
}

void AppendTimeText(std::chrono::system_clock::time_point time, spdlog::memory_buf_t& dest) {
  const SplitTime split = Split(time);
  const std::tm tm = LocalCalendar(split.seconds);
  AppendDateTime(tm, ' ', dest);
  AppendFraction(split.nanos, dest);
  dest.push_back(' ');
  AppendOffset(tm.tm_gmtoff, /*colon=*/false, dest);
  dest.push_back(' ');
  if (tm.tm_zone != nullptr && tm.tm_zone[0] != '\0') {
    dest.append(std::string_view(tm.tm_zone));
  } else {
    AppendOffset(tm.tm_gmtoff, /*colon=*/false, dest);
  }
}

}  // namespace brannock::logger
