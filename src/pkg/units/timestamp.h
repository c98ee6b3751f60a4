#pragma once

#include <optional>
#include <string_view>

namespace brannock::units {

// Reads an RFC 3339 time, "T" or "t" between date and time, a fraction of any length (read to the
// nanosecond), and a zone of "Z", "z" or "+hh:mm"/"-hh:mm" ("2026-12-15T19:30:32.583045836Z",
// "2026-12-15T20:30:32+01:00", as the engine's JSON writes times), and gives its seconds since the
// Unix epoch, fraction included. Any other text, or a date that does not exist, gives nothing.
std::optional<double> ParseTimestamp(std::string_view text);

// 0001-01-01T00:00:00Z in seconds since the epoch: what an engine sends for a time it never set
// (Go's zero time.Time).
inline constexpr double kGoZeroTime = -62135596800.0;

}  // namespace brannock::units
