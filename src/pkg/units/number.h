#pragma once

#include <cstdint>
#include <string_view>

#include "pkg/utils/error.h"

namespace brannock::units {

// Reads a number: optional sign; decimal digits with an optional point and exponent, or a
// hexadecimal mantissa with a binary exponent ("0x1.8p3"); underscores only between digits; "inf",
// "infinity" and "nan" in any case. The nearest double, rounded half to even. A value too large
// for a double fails with the range error; one too small reads as zero. (Go's
// strconv.ParseFloat(s, 64), whose texts the errors carry:)
//   strconv.ParseFloat: parsing "x": invalid syntax
//   strconv.ParseFloat: parsing "1e400": value out of range
Result<double> ParseFloat(std::string_view s);

// The command line's integer reader: ParseFloat, then cut toward zero (2.9 gives 2, 1e3 gives
// 1000). A value whose cut lies outside the signed 64-bit range (infinities and NaN included) fails
// with the same range error as ParseFloat.
Result<std::int64_t> ParseInt64Float(std::string_view s);

}  // namespace brannock::units
