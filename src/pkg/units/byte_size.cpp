/*
 * Splits the text at the first character that is not a digit, point or comma, then turns the front
 * into a number and the rest into a multiplier. The number is checked before the unit, so text
 * wrong in both reports the number. Whole part and fraction are scaled separately in integers and
 * then added, so no floating-point rounding enters the result.
 */
#include "pkg/units/byte_size.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "pkg/units/quote.h"
#include "pkg/units/trim.h"

namespace brannock::units {
namespace {

// Wide enough for a 20-digit whole part times 1024^6.
__extension__ using Uint128 = unsigned __int128;

constexpr std::uint64_t kKilo = 1000;
constexpr std::uint64_t kKibi = 1024;

// Plain 64-bit arithmetic is enough for the exponents used here: the largest result, 1024^6, is
// 2^60.
constexpr std::uint64_t Power(std::uint64_t base, int exponent) {
  std::uint64_t v = 1;
  for (int i = 0; i < exponent; ++i) v *= base;
  return v;
}

// Expects trimmed, lower-case text. The index in kDecimal gives the exponent less one: "mib"
// matches at i = 1 and yields 1024^2 = 1048576.
std::optional<std::uint64_t> UnitValue(std::string_view unit) {
  static constexpr std::string_view kDecimal[] = {"k", "m", "g", "t", "p", "e"};
  if (unit.empty() || unit == "b") return 1;
  for (int i = 0; i < 6; ++i) {
    std::string_view prefix = kDecimal[i];
    if (unit == prefix || (unit.size() == 2 && unit[0] == prefix[0] && unit[1] == 'b')) {
      return Power(kKilo, i + 1);
    }
    if ((unit.size() == 2 || (unit.size() == 3 && unit[2] == 'b')) && unit[0] == prefix[0] &&
        unit[1] == 'i') {
      return Power(kKibi, i + 1);
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::uint64_t> ParseByteSize(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size() &&
         ((text[end] >= '0' && text[end] <= '9') || text[end] == '.' || text[end] == ',')) {
    ++end;
  }
  std::string number;
  for (char c : text.substr(0, end)) {
    if (c != ',') number.push_back(c);
  }
  const std::size_t point = number.find('.');
  // Only digits and points are left in number, so anything but a point is a digit: "5." and ".5"
  // pass, "." and "," fail.
  const bool has_digit = std::any_of(number.begin(), number.end(), [](char c) { return c != '.'; });
  if (!has_digit ||
      (point != std::string::npos && number.find('.', point + 1) != std::string::npos)) {
    return Fail("strconv.ParseFloat: parsing " + Quote(number) + ": invalid syntax");
  }

  std::string unit(TrimUnicodeSpace(text.substr(end)));
  for (char& c : unit) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::optional<std::uint64_t> multiplier = UnitValue(unit);
  if (!multiplier) return Fail("unhandled size name: " + unit);

  const std::string_view digits(number);
  // Without a point, find gave npos, and min turns that into the full length.
  std::string_view whole = digits.substr(0, std::min(point, digits.size()));
  std::string_view fraction =
      point == std::string::npos ? std::string_view{} : digits.substr(point + 1);
  auto too_large = [&] { return Fail("too large: " + std::string(text)); };

  // whole * unit, exactly. A whole part of more than 20 significant digits is at least 10^20,
  // already past 2^64.
  while (whole.size() > 1 && whole[0] == '0') whole.remove_prefix(1);
  if (whole.size() > 20) return too_large();
  Uint128 value = 0;
  for (char c : whole) value = value * 10 + static_cast<unsigned>(c - '0');
  value *= *multiplier;

  // floor(0.fraction * unit), exactly: from the last digit to the first, each step carries
  // floor((unit * digit + carry) / 10), which never exceeds unit.
  std::uint64_t carry = 0;
  // For ".25" of 1000: digit 5 gives 5000 / 10 = 500, then digit 2 gives (2000 + 500) / 10 = 250.
  for (auto it = fraction.rbegin(); it != fraction.rend(); ++it) {
    Uint128 t = static_cast<Uint128>(*multiplier) * static_cast<unsigned>(*it - '0') + carry;
    carry = static_cast<std::uint64_t>(t / 10);
  }
  value += carry;
  // The test comes after the fraction is added and before narrowing, which would otherwise wrap
  // silently.
  if (value > std::numeric_limits<std::uint64_t>::max()) return too_large();
  return static_cast<std::uint64_t>(value);
}

}  // namespace brannock::units
