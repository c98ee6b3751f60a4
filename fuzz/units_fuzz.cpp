// The text readers of configuration and command-line values (Duration, byte size, numbers) and
// the UTF-8 and quoting helpers that error texts and label values go through, with the
// relations between them: a Duration written out reads back as itself; a quoted text is valid
// UTF-8 in quotes; decoding code point by code point agrees with validation and counting.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "pkg/units/byte_size.h"
#include "pkg/units/duration.h"
#include "pkg/units/number.h"
#include "pkg/units/quote.h"
#include "pkg/units/utf8.h"

namespace {

using brannock::fuzz::Check;
namespace units = brannock::units;

void Durations(std::string_view text) {
  const auto d = units::ParseDuration(text);
  if (!d) return;
  const std::string written = units::FormatDuration(*d);
  const auto again = units::ParseDuration(written);
  Check(again.has_value() && *again == *d, "a written Duration reads back as itself");
}

void Numbers(std::string_view text) {
  (void)units::ParseByteSize(text);
  (void)units::ParseFloat(text);
  (void)units::ParseInt64Float(text);
}

void Utf8(std::string_view text) {
  bool valid = true;
  std::size_t runes = 0;
  char32_t last = 0;
  std::string rebuilt;
  for (std::string_view rest = text; !rest.empty(); ++runes) {
    const auto [rune, size] = units::DecodeRune(rest);
    Check(size >= 1 && static_cast<std::size_t>(size) <= rest.size(), "a rune's size fits");
    if (rune == U'\uFFFD' && size == 1) valid = false;
    units::AppendRune(rebuilt, rune);
    last = rune;
    rest.remove_prefix(static_cast<std::size_t>(size));
  }
  Check(units::IsValidUtf8(text) == valid, "validation agrees with decoding");
  Check(units::RuneCount(text) == runes, "counting agrees with decoding");
  if (valid) {
    Check(rebuilt == text, "valid UTF-8 re-encodes to itself");
    if (!text.empty()) Check(units::DecodeLastRune(text).rune == last, "the last rune agrees");
  }

  const std::string quoted = units::Quote(text);
  Check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"', "quoted in quotes");
  Check(units::IsValidUtf8(quoted), "a quoted text is valid UTF-8");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Durations(text);
  Numbers(text);
  Utf8(text);
  return 0;
}
