/*
 * Checks ParseTimestamp from both sides: accepted text must give Unix seconds as a double,
 * negative before 1970, and refused text must give an empty optional.
 */
#include "pkg/units/timestamp.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brannock::units {
namespace {

TEST(TimestampTest, ReadsTheTimesAnEngineWrites) {
  const std::pair<std::string, double> cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-12-15T19:30:32.583045836Z", 1797363032.583045836},
      {"2026-12-15T19:30:32.5Z", 1797363032.5},
      {"2026-12-15T20:30:32+01:00", 1797363032},
      {"2026-12-15T18:00:32-01:30", 1797363032},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"1969-12-31T23:59:59Z", -1},
      {"0001-01-01T00:00:00Z", kGoZeroTime},
      {"2026-12-15T19:30:32.1234567891234Z", 1797363032.123456789},
  };
  // An offset is taken off the local time to reach UTC, so 20:30:32+01:00 and 18:00:32-01:30 both
  // come out as 19:30:32Z.
  for (const auto& [text, seconds] : cases) {
    const auto parsed = ParseTimestamp(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    // Near 1.8e9 a double steps by about 2.4e-7 s, so the comparison must tolerate a few such
    // steps.
    EXPECT_DOUBLE_EQ(*parsed, seconds) << text;
  }
}

TEST(TimestampTest, RefusesWhatIsNotATime) {
  for (const char* text :
       {"", "2026-12-15", "2026-12-15T19:30:32", "2026-12-15 19:30:32Z", "2026-13-01T00:00:00Z",
        "2023-02-29T00:00:00Z", "2026-12-15T24:00:00Z", "2026-12-15T19:60:00Z",
        "2026-12-15T19:30:60Z", "2026-12-15T19:30:32.Z", "2026-12-15T19:30:32+0100",
        "2026-12-15T19:30:32Zjunk", "26-12-15T19:30:32Z", "2026-1a-15T19:30:32Z"}) {
    EXPECT_EQ(ParseTimestamp(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace brannock::units
