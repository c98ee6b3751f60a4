/*
 * Exercises the Formatter that turns an Entry into one line of service log by filling a template.
 * Helpers build entries around one fixed instant, and a scoped time zone makes the local times
 * predictable. The tables pin exact output for the default template, time stamps, levels, callers
 * and fields. The last test compares the formatter with Substitute, a slow reference that performs
 * the replacements one after another on a plain string, over a grid of templates, messages,
 * callers and fields.
 */
#include "pkg/logger/formatter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "pkg/logger/logger.h"
#include "test_support.h"

namespace brannock::logger {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using testing::ScopedTimeZone;

// POSIX TZ texts count hours west of UTC as positive, so -8 means eight hours east and 02:15:30Z
// shows as 10:15:30+08:00. The part in angle brackets is the zone's abbreviation, which the field
// test expects in its output.
constexpr const char* kEightEast = "<+08>-8";

// 2025-03-04T02:15:30Z plus `extra`.
system_clock::time_point At(std::chrono::nanoseconds extra = 0ns) {
  return system_clock::time_point(std::chrono::sys_days{std::chrono::year{2025} / 3 / 4} + 2h +
                                  15min + 30s + extra);
}

// Takes the formatter by reference, so a test can send several entries through one object and see
// what it keeps between them. It goes straight to Format with an Entry; the caller test uses
// format with an spdlog message instead.
std::string Formatted(Formatter& formatter, const Entry& entry) {
  spdlog::memory_buf_t buf;
  formatter.Format(entry, buf);
  return fmt::to_string(buf);
}

// The defaults give a warning half a second past the fixed instant, which is why so many expected
// lines hold WARNING and the fraction .5.
Entry MakeEntry(std::string_view message, spdlog::source_loc caller = {},
                spdlog::level::level_enum level = spdlog::level::warn,
                system_clock::time_point time = At(500ms)) {
  Entry entry;
  entry.level = level;
  entry.time = time;
  entry.message = message;
  entry.caller = caller;
  return entry;
}

// The function name "Stop" appears in no expected line; only the path and the line number are
// printed.
const spdlog::source_loc kCaller{"/opt/src/internal/server/server", 120, "Stop"};

TEST(FormatterTest, DefaultTemplateFillsEachPlaceholder) {
  ScopedTimeZone tz(kEightEast);
  struct Case {
    const char* name;
    std::string message;
    spdlog::source_loc caller;
    std::string want;
  };
  // The template ends in a line feed of its own, so a message that brings one produces two.
  // Without a caller the brackets go as well, leaving the two spaces after the time directly
  // before the colon.
  const std::vector<Case> cases = {
      {"worked example", "Server shutdown timed out", kCaller,
       "[WARNING] 2025-03-04T10:15:30.5+08:00  [/opt/src/internal/server/server:120]:  "
       "Server shutdown timed out\n"},
      {"no caller drops the whole block",
       "Server shutdown timed out",
       {},
       "[WARNING] 2025-03-04T10:15:30.5+08:00  :  Server shutdown timed out\n"},
      {"trailing line feed leaves an empty line",
       "swarm host: unix:///x\n",
       {},
       "[WARNING] 2025-03-04T10:15:30.5+08:00  :  swarm host: unix:///x\n\n"},
      {"empty message ends in colon and two spaces",
       "",
       {},
       "[WARNING] 2025-03-04T10:15:30.5+08:00  :  \n"},
      {"inner line feeds span lines", "a\nb", kCaller,
       "[WARNING] 2025-03-04T10:15:30.5+08:00  [/opt/src/internal/server/server:120]:  a\nb\n"},
      // The template's own placeholders come first in the line, so text in the message that
      // looks like one is left alone; %time% is replaced before the message goes in.
      {"placeholder texts in the message stay", "%levelname% %extends% %time% %lineno%", kCaller,
       "[WARNING] 2025-03-04T10:15:30.5+08:00  [/opt/src/internal/server/server:120]:  "
       "%levelname% %extends% %time% %lineno%\n"},
      {"caller block in the message stays without a caller",
       "[%filename%:%lineno%] 100%",
       {},
       "[WARNING] 2025-03-04T10:15:30.5+08:00  :  [%filename%:%lineno%] 100%\n"},
  };
  for (const Case& c : cases) {
    // A new formatter for each case keeps anything remembered from the previous entry out of the
    // result.
    Formatter formatter;
    EXPECT_EQ(Formatted(formatter, MakeEntry(c.message, c.caller)), c.want) << c.name;
  }
}

TEST(FormatterTest, TimeStampIsLocalRfc3339WithTrimmedNanoseconds) {
  struct Case {
    const char* tz;
    system_clock::time_point time;
    const char* want;
  };
  // The zone can move the date: 02:15:30 less 5:30 is 20:45:30 on the day before. Trailing zeros
  // of the fraction go, so 120 ns prints as .00000012 and a whole second has no fraction. For
  // -500ms the second must be rounded down to 23:59:59 with .5 left over; rounding toward zero
  // would give the wrong second.
  const std::vector<Case> cases = {
      {"UTC0", At(), "2025-03-04T02:15:30Z"},
      {"<+00>0", At(), "2025-03-04T02:15:30Z"},
      {kEightEast, At(500ms), "2025-03-04T10:15:30.5+08:00"},
      {"<-0530>5:30", At(123456789ns), "2025-03-03T20:45:30.123456789-05:30"},
      {"UTC0", At(1us), "2025-03-04T02:15:30.000001Z"},
      {"UTC0", At(120ns), "2025-03-04T02:15:30.00000012Z"},
      {"UTC0", system_clock::time_point(-500ms), "1969-12-31T23:59:59.5Z"},
  };
  for (const Case& c : cases) {
    ScopedTimeZone tz(c.tz);
    // An empty time layout selects the RFC 3339 form, and this template has no line feed, so the
    // wanted texts have none either.
    Formatter formatter("", "%time%");
    EXPECT_EQ(Formatted(formatter, MakeEntry("", {}, spdlog::level::info, c.time)), c.want) << c.tz;
  }
}

TEST(FormatterTest, CachedSecondFollowsTheEntryTime) {
  ScopedTimeZone tz("UTC0");
  Formatter formatter("", "%time%|");
  std::string got;
  // The second entry shares its second with the first but needs its own fraction. Then the time
  // steps forward, goes back, and finally jumps a full hour, where minute and second are again
  // 15:30, so a cache that compared only those would print the wrong hour.
  for (std::chrono::nanoseconds extra : {0ns, 999999999ns, 1000000000ns, 0ns, 3600000000000ns}) {
    got += Formatted(formatter, MakeEntry("", {}, spdlog::level::info, At(extra)));
  }
  EXPECT_EQ(got,
            "2025-03-04T02:15:30Z|2025-03-04T02:15:30.999999999Z|2025-03-04T02:15:31Z|"
            "2025-03-04T02:15:30Z|2025-03-04T03:15:30Z|");
}

TEST(FormatterTest, TimestampFormatIsAStrftimeLayout) {
  ScopedTimeZone tz(kEightEast);
  // In a strftime layout %% yields a single percent sign, so the time itself becomes "10:15
  // %time%". The expected line shows that text put in for a placeholder is not searched for %time%
  // again.
  Formatter formatter("%H:%M %%time%%", "%time% %message%");
  EXPECT_EQ(Formatted(formatter, MakeEntry("m")), "10:15 %time% m");
}

TEST(FormatterTest, LevelTexts) {
  ScopedTimeZone tz("UTC0");
  const std::vector<std::pair<spdlog::level::level_enum, const char*>> cases = {
      {spdlog::level::err, "ERROR"},   {spdlog::level::warn, "WARNING"},
      {spdlog::level::info, "INFO"},   {spdlog::level::debug, "DEBUG"},
      {spdlog::level::trace, "TRACE"}, {spdlog::level::critical, "FATAL"},
      {spdlog::level::off, "UNKNOWN"},
  };
  for (const auto& [level, want] : cases) {
    Formatter formatter("", "%levelname%");
    EXPECT_EQ(Formatted(formatter, MakeEntry("", {}, level)), want);
  }
}

TEST(FormatterTest, CallerShowsOnlyWhileCallerReportingIsOn) {
  ScopedTimeZone tz("UTC0");
  const spdlog::details::log_msg msg(system_clock::time_point(At()), kCaller, "",
                                     spdlog::level::info, "hello");
  for (const bool on : {true, false}) {
    // The switch is set before the formatter is built and before the message is formatted. The
    // message carries kCaller in both rounds, so only the switch can make the block disappear.
    SetReportCaller(on);
    Formatter formatter;
    spdlog::memory_buf_t buf;
    formatter.format(msg, buf);
    EXPECT_EQ(fmt::to_string(buf),
              on ? "[INFO] 2025-03-04T02:15:30Z  [/opt/src/internal/server/server:120]:  hello\n"
                 : "[INFO] 2025-03-04T02:15:30Z  :  hello\n");
  }
  // The switch belongs to no single formatter, so it is turned off again for the tests that run
  // later in this process.
  SetReportCaller(false);
}

TEST(FormatterTest, FieldValuesPrintByType) {
  ScopedTimeZone tz(kEightEast);
  struct Case {
    const char* name;
    FieldValue value;
    std::optional<std::string> want;
  };
  // Times in fields use another layout than the line's own stamp: a space instead of T, then the
  // numeric offset and the zone abbreviation, here +0800 and +08. An empty optional means the
  // value has no text, and the field is then left out of the line.
  const std::vector<Case> cases = {
      {"text", std::string("x y"), "x y"},
      {"true", true, "true"},
      {"false", false, "false"},
      {"int64", std::int64_t{-42}, "-42"},
      {"time", At(500ms), "2025-03-04 10:15:30.5 +0800 +08"},
      {"whole-second time", At(), "2025-03-04 10:15:30 +0800 +08"},
      {"int32 skipped", std::int32_t{7}, std::nullopt},
      {"uint64 skipped", std::uint64_t{7}, std::nullopt},
      {"double skipped", 1.5, std::nullopt},
      {"no value skipped", std::monostate{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(FieldText(c.value), c.want) << c.name;
}

TEST(FormatterTest, FieldsGoBetweenColonAndMessage) {
  ScopedTimeZone tz(kEightEast);
  const std::vector<Field> fields = {
      {"a", std::string("1")}, {"n", std::int32_t{3}}, {"b", std::string("x")}};
  Entry entry = MakeEntry("msg");
  entry.fields = fields;
  Formatter formatter;
  // Each printed field brings one space after it, and the template adds its own before the
  // message, hence two spaces before msg. The int32 field n leaves no gap between a=1 and b=x.
  EXPECT_EQ(Formatted(formatter, entry), "[WARNING] 2025-03-04T10:15:30.5+08:00  : a=1 b=x  msg\n");
}

// The substitution sequence, step by step on a plain string: the definition the formatter's
// piece-by-piece fast path must agree with.
std::string Substitute(std::string text, const std::string& time, const Entry& entry) {
  // Replaces the first occurrence only and does nothing if there is none. Since it works on the
  // text built so far, inserted values can be hit by later steps.
  auto replace = [&text](std::string_view from, std::string_view to) {
    if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
  };
  // The order decides the result. Time goes in before the message, so %time% inside a message
  // survives. Level goes in after it: template "%message% <%levelname%>" with message
  // "%levelname%" becomes "%levelname% <%levelname%>" and then "WARNING <%levelname%>".
  replace("%time%", time);
  replace("%message%", entry.message);
  replace("%levelname%", "WARNING");
  if (!entry.caller.empty()) {
    replace("%lineno%", std::to_string(entry.caller.line));
    replace("%filename%", entry.caller.filename);
  } else {
    // Only the exact bracketed block is dropped without a caller. A template with
    // "%filename%:%lineno%]" and no opening bracket keeps those placeholders as literal text.
    replace("[%filename%:%lineno%]", "");
  }
  for (const Field& field : entry.fields) {
    if (auto value = FieldText(field.value)) {
      // Putting the placeholder back behind each field gives the next field its place. With k=v
      // and then p=%extends% a lone %extends% grows to "k=v p=%extends% %extends%"; the final
      // removal takes the first match, the one inside the value, and leaves "k=v p= %extends%".
      replace("%extends%", field.key + "=" + *value + " %extends%");
    }
  }
  replace("%extends%", "");
  return text;
}

TEST(FormatterTest, AgreesWithTheSubstitutionSequenceForAnyTemplate) {
  ScopedTimeZone tz("UTC0");
  // Some templates let two placeholders share a percent sign. In "%message%time%levelname%" the
  // time step matches from the sign that closes %message%, so neither the message nor the level is
  // found afterwards.
  const std::vector<std::string> templates = {
      std::string(Formatter::kDefaultLogFormat),
      "%message% <%levelname%>",
      "%levelname%%message%",
      "%message%time%levelname% %time%",
      "%filename%extends%extends%",
      "[%filename%:%lineno%] %lineno%",
      "%filename%:%lineno%] %message%",
      "x[%filename%:%lineno%]y %extends%|%message%|%extends%",
      "100% %message% %time%",
      "%time%%time% %message%",
      "%extends%: %message%",
      "%lineno%-%filename% %message%",
  };
  const std::vector<std::string> messages = {
      "plain",   "",          "%levelname%", "%time%", "time",
      "extends", "%extends%", "a%b",         "[",      "[%filename%:%lineno%]",
  };
  const std::vector<spdlog::source_loc> callers = {{}, {"/src/a%b.cpp", 7, "f"}, kCaller};
  const std::vector<std::vector<Field>> field_sets = {
      {}, {{"k", std::string("v")}, {"p", std::string("%extends%")}}};
  for (const std::string& log_format : templates) {
    for (const std::string& message : messages) {
      for (const spdlog::source_loc& caller : callers) {
        for (const auto& fields : field_sets) {
          // 250 ms in UTC prints as .25Z. Substitute receives that stamp as finished text, so this
          // test checks the substitution and not the time layout.
          Entry entry = MakeEntry(message, caller, spdlog::level::warn, At(250ms));
          entry.fields = fields;
          Formatter formatter("", log_format);
          EXPECT_EQ(Formatted(formatter, entry),
                    Substitute(log_format, "2025-03-04T02:15:30.25Z", entry))
              << "template " << log_format << ", message " << message << ", caller "
              << (caller.filename ? caller.filename : "none") << ", fields " << fields.size();
        }
      }
    }
  }
}

}  // namespace
}  // namespace brannock::logger
