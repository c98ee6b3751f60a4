/*
 * Decides whether a text can stand bare in a key=value line, writes it in quotes with escapes, and
 * counts its code points. Quoting and counting both walk the text through one UTF-8 decoder, so
 * they agree on where a character ends and on bad bytes being taken one at a time. The quoting
 * loop then picks between a plain copy and an escape with the help of a sorted table of
 * non-printable ranges.
 */
#include "pkg/logger/quote.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

namespace brannock::logger {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

struct Rune {
  char32_t value;  // kInvalid when the bytes are not valid UTF-8
  std::size_t width;
};
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one code point at the start of a non-empty `s`. Overlong forms, surrogates and values
// above U+10FFFF are invalid; an invalid sequence consumes one byte.
Rune DecodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  // True when byte i exists and lies in [lo, hi]. The bounds test comes first, so a sequence cut
  // off at the end of the text is invalid and is not read past.
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    if (i >= s.size()) return false;
    const auto b = static_cast<unsigned char>(s[i]);
    return b >= lo && b <= hi;
  };
  auto bits = [&](std::size_t i) { return static_cast<char32_t>(s[i] & 0x3F); };
  // Lead bytes C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (cont(1)) return {(static_cast<char32_t>(b0 & 0x1F) << 6) | bits(1), 2};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    // After E0 a second byte below A0 would be overlong; after ED one above 9F would give a
    // surrogate, as ED A0 80 would be U+D800.
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2)) {
      // E2 82 AC gives 0x2000 | 0x80 | 0x2C, which is U+20AC.
      return {(static_cast<char32_t>(b0 & 0x0F) << 12) | (bits(1) << 6) | bits(2), 3};
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass
    // U+10FFFF.
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3)) {
      return {(static_cast<char32_t>(b0 & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3),
              4};
    }
  }
  return {kInvalid, 1};
}

// Non-printable code points above ASCII, as closed ranges in ascending order.
struct Range {
  char32_t lo, hi;
};
// The binary search in IsPrintable needs these ranges sorted and free of overlap, so a new range
// must go in at its place.
constexpr auto kNonPrintable = std::to_array<Range>({
    {0x0080, 0x00A0},    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},    {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},    {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},
    {0x110BD, 0x110BD},  {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A},  {0x1FFFE, 0x1FFFF}, {0x2FFFE, 0x2FFFF}, {0x3FFFE, 0xE00FF},
    {0xE01F0, 0x10FFFF},
});

bool IsPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r != 0x7F;
  // Finds the first range that starts after r; only the one before it can contain r. For U+00E9
  // that is {00AD, 00AD}, which ends below it, so U+00E9 is printable.
  auto it = std::upper_bound(kNonPrintable.begin(), kNonPrintable.end(), r,
                             [](char32_t v, const Range& range) { return v < range.lo; });
  return it == kNonPrintable.begin() || std::prev(it)->hi < r;
}

// Writes exactly `digits` hex digits, highest first, with leading zeros: 0x1B with 2 digits gives
// "1b".
void AppendHex(char32_t value, int digits, spdlog::memory_buf_t& dest) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    dest.push_back(kLowerHex[(value >> shift) & 0xF]);
  }
}

}  // namespace

bool NeedsQuoting(std::string_view text) {
  for (const char c : text) {
    // Bytes from 0x80 up fail every test here, so non-ASCII text is quoted.
    const bool bare = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '/' || c == '@' || c == '^' || c == '_' ||
                      c == '+';
    if (!bare) return true;
  }
  return false;
}

void AppendQuoted(std::string_view text, spdlog::memory_buf_t& dest) {
  dest.push_back('"');
  while (!text.empty()) {
    const Rune rune = DecodeRune(text);
    const std::string_view bytes = text.substr(0, rune.width);
    text.remove_prefix(rune.width);
    const char32_t r = rune.value;
    if (r == kInvalid) {
      dest.append(std::string_view("\\x"));
      // The cast stops a negative char from widening into a huge value. An invalid rune is one
      // byte wide, so bytes[0] is all of it.
      AppendHex(static_cast<unsigned char>(bytes[0]), 2, dest);
    } else if (r == '"' || r == '\\') {
      dest.push_back('\\');
      dest.push_back(static_cast<char>(r));
    } else if (IsPrintable(r)) {
      dest.append(bytes);
    } else {
      switch (r) {
        case '\a':
          dest.append(std::string_view("\\a"));
          break;
        case '\b':
          dest.append(std::string_view("\\b"));
          break;
        case '\f':
          dest.append(std::string_view("\\f"));
          break;
        case '\n':
          dest.append(std::string_view("\\n"));
          break;
        case '\r':
          dest.append(std::string_view("\\r"));
          break;
        case '\t':
          dest.append(std::string_view("\\t"));
          break;
        case '\v':
          dest.append(std::string_view("\\v"));
          break;
        default:
          if (r < 0x80) {
            dest.append(std::string_view("\\x"));
            AppendHex(r, 2, dest);
          } else if (r < 0x10000) {
            dest.append(std::string_view("\\u"));
            AppendHex(r, 4, dest);
          } else {
            dest.append(std::string_view("\\U"));
            AppendHex(r, 8, dest);
          }
      }
    }
  }
  dest.push_back('"');
}

// Ends because DecodeRune consumes at least one byte and no more than are left. "a" followed by a
// lone FF byte counts as 2.
std::size_t RuneCount(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    text.remove_prefix(DecodeRune(text).width);
    ++count;
  }
  return count;
}

}  // namespace brannock::logger
