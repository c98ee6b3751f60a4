#pragma once

// Set-up of the process-wide logger (spdlog's default logger, which log.h's macros write to).
//
// The logger passes through three configurations, each installed on the main thread before any
// other thread logs:
//   initial   (before main)      standard error, key=value text with time stamps, level info
//   start-up  (InitDefaultLog)   standard error, key=value text without time stamps, level info
//   service   (Init + rotator)   the rotating log file only, Formatter with callers, configured
//                                level
// The level is spdlog's atomic level: a dropped entry costs one atomic load and no formatting.
// Each entry is formatted and written under the output sink's mutex, the logger's one lock.
// A failed write prints "Failed to write to log, <error>\n" on standard error, once per entry;
// the entry is lost.

#include <fmt/format.h>

#include <memory>
#include <string_view>
#include <utility>

#include "pkg/logger/log.h"

namespace brannock::logger {

class FileRotator;

// Installs the start-up configuration: a fresh logger writing to standard error in the key=value
// form without time stamps, caller reporting off, level info. Called first thing in the program.
void InitDefaultLog();

// With a rotator: turns caller reporting on, installs a Formatter with default settings on the
// rotator and makes it the logger's only output. Without one, the output stays as it is.
// Then sets the level from `level_text`, lower-cased (not trimmed): "debug", "info" or "warn".
// Any other text sets warn and logs, at warn, "unknown log level: <text>, use default level: warn"
// and "support level is [debug,info,warn]".
void Init(std::shared_ptr<FileRotator> rotator, std::string_view level_text);

// Whether entries carry their caller's file and line into the log line. Off until Init installs
// a rotator. Read by Formatter for every entry.
void SetReportCaller(bool on);
bool ReportCaller();

// Writes `text` to standard output through stdio and flushes it.
void WriteStdout(std::string_view text);

// Writes the formatted text to standard output exactly as formatted (no line end added), then
// logs it at info level, formatted a second time. The standard-output copy is written even when
// the level drops the log entry.
template <class... A>
void LogOutput(fmt::format_string<A...> format, A&&... args) {
  WriteStdout(fmt::vformat(fmt::string_view(format), fmt::make_format_args(args...)));
  BLOG_INFO(format, std::forward<A>(args)...);
}

}  // namespace brannock::logger
