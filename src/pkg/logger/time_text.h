#pragma once

#include <spdlog/common.h>

#include <chrono>
#include <cstdint>
#include <ctime>

namespace brannock::logger {

// An instant as whole seconds since the epoch (rounded down) and the nanoseconds past them.
struct SplitTime {
  std::int64_t seconds;
  std::uint32_t nanos;
};
SplitTime Split(std::chrono::system_clock::time_point time);

// The calendar fields of `seconds` in the local zone (localtime_r; tm_gmtoff and tm_zone set).
std::tm LocalCalendar(std::int64_t seconds);

// "2006-01-02T15:04:05" with `separator` between date and time of day.
void AppendDateTime(const std::tm& tm, char separator, spdlog::memory_buf_t& dest);

// "" for zero, else "." and up to nine digits with trailing zeros removed (".5", ".000001").
void AppendFraction(std::uint32_t nanos, spdlog::memory_buf_t& dest);

// "Z" for a zero offset east of UTC, else "+hh:mm" or "-hh:mm".
void AppendRfc3339Offset(long gmtoff, spdlog::memory_buf_t& dest);

// "2006-01-02 15:04:05.999999999 -0700 MST": date, time of day with its trimmed fraction, the
// offset as sign and four digits, and the zone abbreviation.
void AppendTimeText(std::chrono::system_clock::time_point time, spdlog::memory_buf_t& dest);

}  // namespace brannock::logger
