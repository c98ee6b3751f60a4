#pragma once

#include <spdlog/common.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brannock::logger {

// The value of an extra field of a log entry. Only text, time, bool and 64-bit signed integers
// are printed; the other alternatives (and std::monostate, a field without a value) are skipped.
using FieldValue = std::variant<std::monostate, std::string, std::chrono::system_clock::time_point,
                                bool, std::int64_t, std::int32_t, std::uint64_t, double>;

struct Field {
  std::string key;
  FieldValue value;
};

// The text a field value is printed as, or nothing for a value that is skipped. A time prints as
// "2006-01-02 15:04:05.999999999 -0700 MST" in the local zone.
std::optional<std::string> FieldText(const FieldValue& value);

// One log entry as the formatter sees it.
struct Entry {
  spdlog::level::level_enum level = spdlog::level::info;
  std::chrono::system_clock::time_point time;
  std::string_view message;
  spdlog::source_loc caller;      // empty() when no caller was found
  std::span<const Field> fields;  // entries logged through spdlog carry none
};

// The log line formatter of the log file. Fills the line template by plain text substitution,
// each step replacing the first occurrence of its placeholder in the text built so far, in this
// order: %time%, %message%, %levelname%, then %lineno% and %filename% (or, without a caller, the
// whole "[%filename%:%lineno%]" block is removed), then %extends% once per field, each time with
// "key=value %extends%", and finally %extends% with nothing.
//
// Not thread-safe: the sink calls it under its lock. Format keeps a per-second cache of the
// local date and offset, which is why it is not const.
class Formatter final : public spdlog::formatter {
 public:
  static constexpr std::string_view kDefaultLogFormat =
      "[%levelname%] %time%  [%filename%:%lineno%]: %extends% %message%\n";

  // Empty settings select the defaults: the template above and the RFC 3339 local time stamp
  // with up to nine fraction digits, trailing zeros removed ("2025-03-04T10:15:30.5+08:00",
  // "2025-03-04T02:15:30Z"). A non-empty `timestamp_format` is a strftime(3) layout applied to
  // the local time.
  Formatter() : Formatter("", "") {}
  Formatter(std::string timestamp_format, std::string log_format);

  const std::string& TimestampFormat() const { return timestamp_format_; }
  const std::string& LogFormat() const { return log_format_; }

  // Appends the formatted record for `entry` to `dest`. Never fails.
  void Format(const Entry& entry, spdlog::memory_buf_t& dest);

  // The spdlog side: the caller is used only while caller reporting is on (ReportCaller()).
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;

 private:
  enum class Piece : std::uint8_t {
    kLiteral,
    kTime,
    kMessage,
    kLevel,
    kCaller,    // the whole "[%filename%:%lineno%]" block
    kFilename,  // %filename% outside that block
    kLineno,    // %lineno% outside that block
    kExtends,
  };
  struct Segment {
    Piece piece;
    std::string literal;  // kLiteral only
  };

  void CompileTemplate();
  void AppendTimestamp(std::chrono::system_clock::time_point time, spdlog::memory_buf_t& dest);

  std::string timestamp_format_;  // as given
  std::string log_format_;        // as given
  std::string template_;          // log_format_ or the default
  // The template cut into literals and placeholders, used when `direct_` is true: then, as long
  // as no inserted text contains '%', filling the pieces in place gives the same line as the
  // sequence of substitutions.
  std::vector<Segment> segments_;
  bool direct_ = false;

  // Cache of the default time stamp for the second `cached_second_`.
  std::int64_t cached_second_ = INT64_MIN;
  std::string cached_date_;    // "2025-03-04T10:15:30"
  std::string cached_offset_;  // "Z" or "+08:00"
};

}  // namespace brannock::logger
