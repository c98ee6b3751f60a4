/*
 * Turns arbitrary bytes into a double-quoted, escaped text. AppendQuote walks the input one
 * decoded code point at a time, writes an invalid byte straight as a \x escape and hands
 * everything else to AppendEscapedRune, which asks IsPrint before it picks an escape.
 */
#include "pkg/units/quote.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

#include "pkg/units/utf8.h"

namespace brannock::units {
namespace {

struct Range {
  std::uint32_t lo;
  std::uint32_t hi;
};

// The binary search in IsPrint needs these ranges sorted by `lo` and disjoint; `hi` is inclusive.
constexpr Range kPrintable[] = {
#include "pkg/units/printable_ranges.inc"
};

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly `digits` digits, highest first, padded with zeros: 7 with two digits gives "07".
void AppendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(value >> shift) & 0xF]);
}

// Appends one decoded code point; `bytes` is its UTF-8 form as it stood in the input.
void AppendEscapedRune(std::string& out, char32_t r, std::string_view bytes) {
  if (r == '"' || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrint(r)) {
    out.append(bytes);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  // Code points from U+0080 up never take the \x form, so \x80 to \xff in the output stand only
  // for invalid bytes.
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Finds the first range that starts after `r`; the one before it is the only range that can hold
  // `r`.
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                             [](char32_t value, const Range& range) { return value < range.lo; });
  if (it == std::begin(kPrintable)) return false;
  return r <= std::prev(it)->hi;
}

void AppendQuote(std::string& out, std::string_view s) {
  out.push_back('"');
  while (!s.empty()) {
    const auto [r, size] = DecodeRune(s);
    // The size tells an invalid byte from a genuine U+FFFD in the input, which decodes with size
    // 3.
    if (size == 1 && r == 0xFFFD) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else {
      AppendEscapedRune(out, r, s.substr(0, static_cast<std::size_t>(size)));
    }
    s.remove_prefix(static_cast<std::size_t>(size));
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuote(out, s);
  return out;
}

}  // namespace brannock::units
