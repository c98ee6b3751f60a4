#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/utils/error.h"

namespace brannock::units {

// Reads Duration text: an optional sign, then one or more decimal numbers, each with an optional
// fraction and a unit ("ns", "us", "µs" (U+00B5), "μs" (U+03BC), "ms", "s", "m", "h"); "0" alone
// is zero. The total must fit a signed 64-bit count of nanoseconds. (Go's time.ParseDuration,
// whose texts the errors carry:)
//   time: invalid duration "x"
//   time: missing unit in duration "10"
//   time: unknown unit "x" in duration "1x"
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The duration in h, m and s from its largest nonzero unit down, the seconds with the fraction
// digits they need ("1h30m0s", "2m0.5s", "1.5s", "-1m0s"); below a second in ms, µs or ns, the
// largest that keeps it at 1 or more ("1.5ms", "1µs"); "0s" for zero. (Go's Duration.String().)
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace brannock::units
