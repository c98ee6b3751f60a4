#pragma once

// The logging calls of the whole program. Formats use fmt's "{}" placeholders; the arguments are
// formatted only when the entry passes the level test, which is one atomic load. The call site's
// file (as the build recorded it) and line travel with every entry.
//
// Each macro is one expression. The level is tested before spdlog's own call, so a dropped entry
// costs the logger lookup and one atomic load and nothing else.

#include <spdlog/spdlog.h>

#define BLOG_AT(level, ...)                                                     \
  (::spdlog::default_logger_raw()->should_log(level)                            \
       ? SPDLOG_LOGGER_CALL(::spdlog::default_logger_raw(), level, __VA_ARGS__) \
       : void())
#define BLOG_ERROR(...) BLOG_AT(::spdlog::level::err, __VA_ARGS__)
#define BLOG_WARN(...) BLOG_AT(::spdlog::level::warn, __VA_ARGS__)
#define BLOG_INFO(...) BLOG_AT(::spdlog::level::info, __VA_ARGS__)
#define BLOG_DEBUG(...) BLOG_AT(::spdlog::level::debug, __VA_ARGS__)
