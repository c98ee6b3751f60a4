/*
 * Renders names, string lists and numbers in the textual forms Go programs use, working byte by
 * byte and without consulting the locale. The float writer takes its digits from std::to_chars and
 * only moves the decimal point, so no rounding happens after that call. The two name checks share
 * the ASCII helpers and differ in the colon and the leading underscores.
 */
#include "pkg/prom/go_text.h"

#include <charconv>
#include <cmath>

#include "pkg/units/quote.h"

namespace brannock::prom {
namespace {

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string GoStringSlice(std::span<const std::string_view> values) {
  std::string out = "[]string{";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    units::AppendQuote(out, values[i]);
  }
  out.push_back('}');
  return out;
}

void AppendGoFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Shortest round-trip digits in exponent form, e.g. "-1.234567e+06"; rebuilt below in the
  // plain form when the exponent is from -4 to 5.
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, end - buf);
  const std::size_t e_pos = sci.find('e');
  int exp = 0;
  const char* exp_begin = buf + e_pos + 1;
  // std::from_chars rejects a leading plus sign, so "+03" must be read from the "0".
  if (*exp_begin == '+') ++exp_begin;
  std::from_chars(exp_begin, end, exp);
  if (exp < -4 || exp >= 6) {
    out.append(sci);
    return;
  }
  std::string_view mantissa = sci.substr(0, e_pos);
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  // Digits without the point: "1.5" -> "15".
  char digits[24];
  std::size_t n = 0;
  for (char c : mantissa) {
    if (c != '.') digits[n++] = c;
  }
  // The zeros fill the places between the point and the first digit: 1.5e-04 has digits "15" and
  // three zeros, giving 0.00015.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits, n);
    return;
  }
  // 1.5e+03 has four integer digits but only "15", so two zeros follow: 1500. 1.2345e+02 is split
  // after three digits: 123.45.
  const auto int_digits = static_cast<std::size_t>(exp) + 1;
  if (n <= int_digits) {
    out.append(digits, n);
    out.append(int_digits - n, '0');
  } else {
    out.append(digits, int_digits);
    out.push_back('.');
    out.append(digits + int_digits, n - int_digits);
  }
}

bool IsValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!(IsAsciiLetter(c) || c == '_' || c == ':' || (i > 0 && IsAsciiDigit(c)))) return false;
  }
  return true;
}

bool IsValidLabelName(std::string_view name) {
  if (name.empty() || name.starts_with("__")) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!(IsAsciiLetter(c) || c == '_' || (i > 0 && IsAsciiDigit(c)))) return false;
  }
  return true;
}

}  // namespace brannock::prom
