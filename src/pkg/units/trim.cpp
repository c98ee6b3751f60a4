/*
 * Cuts white space or chosen bytes from the ends of a text without copying, so a result lasts only
 * as long as the storage behind `s`. The byte-set rules end in TrimLeftAny and TrimRightAny; the
 * rules with multi-byte characters loop over whole encoded characters.
 */
#include "pkg/units/trim.h"

#include "pkg/units/utf8.h"

namespace brannock::units {
namespace {

constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";
constexpr std::string_view kNel = "\xc2\x85";
constexpr std::string_view kNoBreakSpace = "\xc2\xa0";

// Whether `r` has Unicode's White_Space property.
bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string_view TrimLeftAny(std::string_view s, std::string_view set) {
  const std::size_t first = s.find_first_not_of(set);
  // When every byte is in `set`, the result is a default view with a null data(), not a pointer
  // into `s`.
  return first == std::string_view::npos ? std::string_view() : s.substr(first);
}

std::string_view TrimRightAny(std::string_view s, std::string_view set) {
  const std::size_t last = s.find_last_not_of(set);
  return last == std::string_view::npos ? std::string_view() : s.substr(0, last + 1);
}

std::string_view TrimAny(std::string_view s, std::string_view set) {
  return TrimRightAny(TrimLeftAny(s, set), set);
}

std::string_view TrimOws(std::string_view s) { return TrimAny(s, " \t"); }

std::string_view TrimAsciiSpace(std::string_view s) { return TrimAny(s, kAsciiSpace); }

// Repeats because the two kinds can alternate: a space, U+00A0 and another space before "x" take
// two rounds. The two-byte characters are matched whole, since a lone A0 in a byte set would also
// cut the end of "à" (C3 A0).
std::string_view TrimAsciiLatin1Space(std::string_view s) {
  for (;;) {
    s = TrimAny(s, kAsciiSpace);
    if (s.starts_with(kNel) || s.starts_with(kNoBreakSpace)) {
      s.remove_prefix(2);
    } else if (s.ends_with(kNel) || s.ends_with(kNoBreakSpace)) {
      s.remove_suffix(2);
    } else {
      return s;
    }
  }
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, size] = DecodeRune(s);
    // An invalid byte decodes as U+FFFD, which is not white space, so it stops the trimming.
    if (!IsUnicodeSpace(r)) break;
    s.remove_prefix(size);
  }
  while (!s.empty()) {
    auto [r, size] = DecodeLastRune(s);
    if (!IsUnicodeSpace(r)) break;
    s.remove_suffix(size);
  }
  return s;
}

}  // namespace brannock::units
