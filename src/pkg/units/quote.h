#pragma once

#include <string>
#include <string_view>

namespace brannock::units {

// `s` in double quotes: \" and \\; \a \b \f \n \r \t \v; other control characters and DEL as
// \xHH; code points that are not printable (IsPrint) as \uHHHH or \UHHHHHHHH; every byte of invalid
// UTF-8 as \xHH. Printable characters, non-ASCII ones included, stay as they are. (Go's
// strconv.Quote, and so fmt's %q.)
std::string Quote(std::string_view s);

// Appends Quote(s) to `out`, for callers that build a longer text around it.
void AppendQuote(std::string& out, std::string_view s);

// True when `r` is a letter, mark, number, punctuation or symbol (Unicode 15.0 categories L, M,
// N, P and S) or the ASCII space (Go's strconv.IsPrint).
bool IsPrint(char32_t r);

}  // namespace brannock::units
