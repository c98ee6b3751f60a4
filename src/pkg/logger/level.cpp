/*
 * Maps spdlog levels to the names printed in log lines and configured level names back to levels.
 */
#include "pkg/logger/level.h"

namespace brannock::logger {

std::string_view LevelName(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::err:
      return "error";
    case spdlog::level::warn:
      return "warning";
    case spdlog::level::info:
      return "info";
    case spdlog::level::debug:
      return "debug";
    case spdlog::level::trace:
      return "trace";
    case spdlog::level::critical:
      return "fatal";
    default:
      return "unknown";
  }
}

std::string_view UpperLevelName(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::critical:
      return "FATAL";
    default:
      return "UNKNOWN";
  }
}

// Matching is exact and case-sensitive, so the caller must lower-case first. The names differ from
// those LevelName gives: "warn" is accepted but "warning" is not, and neither is "error". Init
// sets the warn level when nothing is returned.
std::optional<spdlog::level::level_enum> ParseLevel(std::string_view lowered) {
  if (lowered == "info") return spdlog::level::info;
  if (lowered == "warn") return spdlog::level::warn;
  if (lowered == "debug") return spdlog::level::debug;
  return std::nullopt;
}

}  // namespace brannock::logger
