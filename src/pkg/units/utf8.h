#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brannock::units {

// One code point decoded from the front of a UTF-8 text: `size` bytes were read; an invalid or
// truncated sequence (overlong forms and surrogates included) reads as U+FFFD with size 1; an
// empty text reads as U+FFFD with size 0. (Go's utf8.DecodeRuneInString.)
struct DecodedRune {
  char32_t rune;
  int size;
};
DecodedRune DecodeRune(std::string_view s);

// The last code point of `s`, by the same rules read from the back: the longest valid sequence
// that ends the text, else U+FFFD with size 1 (size 0 for an empty text). (Go's
// utf8.DecodeLastRuneInString.)
DecodedRune DecodeLastRune(std::string_view s);

// True when all of `s` is valid UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF,
// no truncated sequence (Go's utf8.ValidString). Runs of ASCII are skipped eight bytes
// at a time, since the label values checked on every scrape are nearly always ASCII.
bool IsValidUtf8(std::string_view s);

// Number of code points in `s`, each byte that is not part of valid UTF-8 counting as one (Go's
// utf8.RuneCountInString).
std::size_t RuneCount(std::string_view s);

// Appends the UTF-8 encoding of `r` (U+FFFD for values that are not Unicode scalar values).
void AppendRune(std::string& out, char32_t r);

}  // namespace brannock::units
