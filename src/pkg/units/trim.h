#pragma once

// Trimming by rule. Each function returns the part of `s` left once the characters its rule names
// are removed from the ends it names (a view into `s`). The rules differ on purpose: each caller
// trims what its peer's format treats as white space, and no more.

#include <string_view>

namespace brannock::units {

// Bytes of `set`, from both ends, the front only, or the back only.
std::string_view TrimAny(std::string_view s, std::string_view set);
std::string_view TrimLeftAny(std::string_view s, std::string_view set);
std::string_view TrimRightAny(std::string_view s, std::string_view set);

// HTTP's optional white space (OWS, RFC 9110 section 5.6.3): space and horizontal tab.
std::string_view TrimOws(std::string_view s);

// ASCII white space: space, \t, \n, \v, \f and \r.
std::string_view TrimAsciiSpace(std::string_view s);

// ASCII white space and the two Latin-1 white space characters, NEL (U+0085) and NO-BREAK SPACE
// (U+00A0), in UTF-8; no other Unicode white space.
std::string_view TrimAsciiLatin1Space(std::string_view s);

// Unicode white space (the White_Space property: ASCII white space, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), read as UTF-8; a byte that is not
// valid UTF-8 is not white space. The rule of Go's strings.TrimSpace.
std::string_view TrimUnicodeSpace(std::string_view s);

}  // namespace brannock::units
