#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/utils/error.h"

namespace brannock::units {

// Reads Duration text the way Go's time.ParseDuration does: an optional sign, then one or more
// decimal numbers, each with an optional fraction and a unit ("ns", "us", "µs" (U+00B5), "μs"
// (U+03BC), "ms", "s", "m", "h"); "0" alone is zero. The total must fit a signed 64-bit count of
// nanoseconds. Errors carry Go's texts:
//   time: invalid duration "x"
//   time: missing unit in duration "10"
//   time: unknown unit "x" in duration "1x"
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The duration as Go's Duration.String() writes it: "1h30m0s", "1.5s", "100ms", "1µs", "0s",
// "-1m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace brannock::units
