#pragma once

#include <cstdint>
#include <string_view>

#include "pkg/utils/error.h"

namespace brannock::units {

// Reads byte-size text: a decimal number (digits and at most one point; commas anywhere in it are
// ignored; no sign, no leading white space), then, directly or after white space, an optional unit
// matched case-insensitively after trimming white space: none or "b"; "k"/"kb" ... "e"/"eb" for
// powers of 1000; "ki"/"kib" ... "ei"/"eib" for powers of 1024. The value is the number times the
// unit, computed exactly and cut toward zero to whole bytes ("1.5KiB" is 1536). Errors:
//   too large: <text>                    the product is 2^64 or more
//   unhandled size name: <unit>          the trimmed, lower-cased unit is not one of the above
//   strconv.ParseFloat: parsing "<number>": invalid syntax
//                                        the number is empty or has more than one point
Result<std::uint64_t> ParseByteSize(std::string_view text);

}  // namespace brannock::units
