#pragma once

#include <string>
#include <string_view>

namespace brannock::units {

// `s` as Go's strconv.Quote (and so fmt's %q) writes it: in double quotes; \" and \\; \a \b \f \n
// \r \t \v; other control characters and DEL as \xHH; non-printable code points as \uHHHH or
// \UHHHHHHHH; every byte of invalid UTF-8 as \xHH. Printable characters, non-ASCII ones included,
// stay as they are ("printable" is Go's: Unicode letters, marks, numbers, punctuation, symbols and
// the ASCII space).
std::string Quote(std::string_view s);

// Appends Quote(s) to `out`, for callers that build a longer text around it.
void AppendQuote(std::string& out, std::string_view s);

// True when Go's strconv.IsPrint accepts `r`.
bool IsPrint(char32_t r);

}  // namespace brannock::units
