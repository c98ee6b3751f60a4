#include "pkg/units/number.h"

#include <locale.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "pkg/units/quote.h"

namespace brannock::units {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (Lower(c) >= 'a' && Lower(c) <= 'f'); }

std::unexpected<Error> SyntaxError(std::string_view s) {
  return Fail("strconv.ParseFloat: parsing " + Quote(s) + ": invalid syntax");
}
std::unexpected<Error> RangeError(std::string_view s) {
  return Fail("strconv.ParseFloat: parsing " + Quote(s) + ": value out of range");
}

// Length of the common prefix of `s` and the lower-case `word`, ignoring case.
std::size_t CommonPrefixIgnoreCase(std::string_view s, std::string_view word) {
  std::size_t n = 0;
  while (n < s.size() && n < word.size() && Lower(s[n]) == word[n]) ++n;
  return n;
}

// "inf" or "infinity" with an optional sign, or "nan" without one, in any case. Returns the number
// of bytes read (0 when `s` does not start with one of them). (Go's strconv special().)
std::size_t Special(std::string_view s, double& value) {
  if (s.empty()) return 0;
  double sign = 1;
  std::size_t nsign = 0;
  std::string_view rest = s;
  if (s[0] == '+' || s[0] == '-') {
    sign = s[0] == '-' ? -1 : 1;
    nsign = 1;
    rest.remove_prefix(1);
  } else if (Lower(s[0]) == 'n') {
    if (CommonPrefixIgnoreCase(s, "nan") == 3) {
      value = std::numeric_limits<double>::quiet_NaN();
      return 3;
    }
    return 0;
  }
  std::size_t n = CommonPrefixIgnoreCase(rest, "infinity");
  // Anything longer than "inf" that is not the whole of "infinity" reads only "inf".
  if (n > 3 && n < 8) n = 3;
  if (n == 3 || n == 8) {
    value = sign * std::numeric_limits<double>::infinity();
    return nsign + n;
  }
  return 0;
}

// Whether the underscores of `s` each stand between two digits, or between a base prefix and a
// digit (Go's strconv underscoreOK).
bool UnderscoreOk(std::string_view s) {
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if (IsDigit(s[i]) || (hex && IsHexDigit(s[i]))) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// True when the whole of `s` is one decimal or hexadecimal floating-point literal, as ParseFloat
// reads them (the syntax check of Go's strconv readFloat).
bool IsFloatLiteral(std::string_view s) {
  std::size_t i = 0;
  bool underscores = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = false;
  char exp_char = 'e';
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    exp_char = 'p';
    i += 2;
  }
  bool saw_dot = false;
  bool saw_digits = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (saw_dot) break;
      saw_dot = true;
    } else if (IsDigit(c) || (hex && IsHexDigit(c))) {
      saw_digits = true;
    } else {
      break;
    }
  }
  if (!saw_digits) return false;
  if (i < s.size() && Lower(s[i]) == exp_char) {
    ++i;
    if (i >= s.size()) return false;
    if (s[i] == '+' || s[i] == '-') ++i;
    if (i >= s.size() || !IsDigit(s[i])) return false;
    for (; i < s.size() && (IsDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') underscores = true;
    }
  } else if (hex) {
    return false;  // a hexadecimal mantissa needs its exponent
  }
  if (underscores && !UnderscoreOk(s.substr(0, i))) return false;
  return i == s.size();
}

locale_t CLocale() {
  static locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

}  // namespace

Result<double> ParseFloat(std::string_view s) {
  double special = 0;
  std::size_t n = Special(s, special);
  if (n != 0) {
    if (n != s.size()) return SyntaxError(s);
    return special;
  }
  if (!IsFloatLiteral(s)) return SyntaxError(s);
  std::string plain;
  plain.reserve(s.size());
  for (char c : s) {
    if (c != '_') plain.push_back(c);
  }
  // strtod in the "C" locale reads both literal forms and rounds correctly, as Go does.
  char* end = nullptr;
  double value = strtod_l(plain.c_str(), &end, CLocale());
  if (std::isinf(value)) return RangeError(s);
  return value;
}

Result<std::int64_t> ParseInt64Float(std::string_view s) {
  auto value = ParseFloat(s);
  if (!value) return std::unexpected(value.error());
  double cut = std::trunc(*value);
  // Both bounds are exact doubles: -2^63 fits, 2^63 does not. NaN fails both comparisons.
  if (!(cut >= -9223372036854775808.0 && cut < 9223372036854775808.0)) return RangeError(s);
  return static_cast<std::int64_t>(cut);
}

}  // namespace brannock::units
