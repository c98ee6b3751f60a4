/*
 * Decodes, validates, counts and encodes UTF-8. DecodeRune holds the validity rules, and
 * DecodeLastRune, IsValidUtf8 and RuneCount build on it, so they agree on what a valid sequence
 * is. Loops advance by the size it returns, which is at least 1 for a non-empty text, so they
 * always end. AppendRune goes the other way, from code point to bytes.
 */
#include "pkg/units/utf8.h"

#include <cstdint>
#include <cstring>

namespace brannock::units {
namespace {

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  constexpr DecodedRune kError{0xFFFD, 1};
  if (s.empty()) return {0xFFFD, 0};
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  // C0 and C1 are left out because they could only start overlong forms. C3 A9 gives 3 << 6 | 0x29
  // = 0xE9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (s.size() < 2 || !IsContinuation(b(1))) return kError;
    return {static_cast<char32_t>((c0 & 0x1F) << 6 | (b(1) & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    // The second byte's range rules out overlong forms (E0) and surrogates (ED).
    unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    // The size test comes first so that a truncated sequence is refused before b() indexes past
    // the end.
    if (s.size() < 3 || b(1) < lo || b(1) > hi || !IsContinuation(b(2))) return kError;
    return {static_cast<char32_t>((c0 & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    // Overlong forms (F0) and code points past U+10FFFF (F4) are ruled out the same way.
    unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (s.size() < 4 || b(1) < lo || b(1) > hi || !IsContinuation(b(2)) || !IsContinuation(b(3))) {
      return kError;
    }
    return {static_cast<char32_t>((c0 & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 |
                                  (b(3) & 0x3F)),
            4};
  }
  // Reached by a stray continuation byte and by C0, C1 and F5 to FF, which start no valid
  // sequence.
  return kError;
}

DecodedRune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {0xFFFD, 0};
  const std::size_t end = s.size();
  std::size_t start = end - 1;
  if (static_cast<unsigned char>(s[start]) < 0x80) return {static_cast<char32_t>(s[start]), 1};
  // Look back at most four bytes for the byte that starts the sequence.
  const std::size_t limit = end >= 4 ? end - 4 : 0;
  while (start > limit && IsContinuation(static_cast<unsigned char>(s[start]))) --start;
  DecodedRune r = DecodeRune(s.substr(start));
  // The sequence must end exactly at the end of the text. For C3 A9 80 the search goes back to C3,
  // but decoding covers two of the three bytes, so only the stray 80 is reported.
  if (start + static_cast<std::size_t>(r.size) != end) return {0xFFFD, 1};
  return r;
}

bool IsValidUtf8(std::string_view s) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  // Most strings are plain ASCII: one pass of words (the last one overlapping the ones before)
  // settles those without decoding anything.
  if (s.size() >= 8) {
    std::uint64_t bits = 0;
    std::uint64_t word;
    // Stops before the last full word, which the load below covers: 12 bytes are read as 0 to 7
    // here, then 4 to 11.
    for (std::size_t at = 0; at + 8 < s.size(); at += 8) {
      std::memcpy(&word, s.data() + at, sizeof word);
      bits |= word;
    }
    std::memcpy(&word, s.data() + s.size() - 8, sizeof word);
    if (((bits | word) & kHighBits) == 0) return true;
  }
  std::size_t i = 0;
  while (i < s.size()) {
    // The remaining length is checked so the eight-byte load stays inside the text; shorter tails
    // and words with a non-ASCII byte go on byte by byte below.
    if (s.size() - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, sizeof word);
      if ((word & kHighBits) == 0) {
        i += sizeof word;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const DecodedRune r = DecodeRune(s.substr(i));
    // A genuine U+FFFD (EF BF BD) has size 3 and is valid, so the rune alone does not prove an
    // error.
    if (r.size == 1 && r.rune == 0xFFFD) return false;
    i += static_cast<std::size_t>(r.size);
  }
  return true;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t count = 0;
  while (!s.empty()) {
    s.remove_prefix(static_cast<std::size_t>(DecodeRune(s).size));
    ++count;
  }
  return count;
}

void AppendRune(std::string& out, char32_t r) {
  // Replaced before the length is chosen, so surrogates and values out of range come out as the
  // three bytes EF BF BD.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    // The lead byte is at most F4, since 0x10FFFF >> 18 is 4.
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace brannock::units
