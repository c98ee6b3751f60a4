#pragma once

#include <spdlog/common.h>

#include <optional>
#include <string_view>

namespace brannock::logger {

// The lower-case full name of a level: "error", "warning", "info", "debug"; spdlog's trace and
// critical levels, which this program does not use, are "trace" and "fatal"; anything else is
// "unknown".
std::string_view LevelName(spdlog::level::level_enum level);

// The same name in upper case: "ERROR", "WARNING", "INFO", "DEBUG", "TRACE", "FATAL", "UNKNOWN".
std::string_view UpperLevelName(spdlog::level::level_enum level);

// The level chosen by a configured level name that is already lower-cased: "debug", "info" and
// "warn"; nothing for any other text.
std::optional<spdlog::level::level_enum> ParseLevel(std::string_view lowered);

}  // namespace brannock::logger
