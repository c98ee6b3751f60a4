#pragma once

#include <spdlog/common.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>

#include <cstdint>
#include <memory>

namespace brannock::logger {

// The key=value text form written to standard error until the log file is installed.
//
// Plain variant, one line per entry:
//   [time="2025-03-04T10:15:30+08:00" ]level=info[ msg=<message>]\n
// where the message is bare when it is made only of ASCII letters, digits and - . / @ ^ _ +, and
// quoted by units::Quote otherwise (a trailing line feed shows as \n inside the quotes), and is
// left out when empty.
//
// Coloured variant, when the output is a terminal:
//   ESC[36mINFO ESC[0m[[0012]] <message minus one trailing \n, padded to 44 characters> \n
// with colour 31 for error, 33 for warn, 36 for info and 37 for debug; with time stamps on, the
// bracket holds the whole seconds since the process started.
//
// Which variant is used is decided once, at the first entry: coloured when `fd` is a terminal
// (tcgetattr on it succeeds). Called only under the sink's lock.
class TextFormatter final : public spdlog::formatter {
 public:
  // `fd` is the descriptor the formatted entries are written to, or -1 when the output is not a
  // descriptor (always plain).
  TextFormatter(int fd, bool disable_timestamp);

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;

 private:
  enum class Variant : std::uint8_t { kUndecided, kPlain, kColoured };

  void FormatPlain(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) const;
  void FormatColoured(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) const;

  int fd_;
  bool disable_timestamp_;
  Variant variant_ = Variant::kUndecided;
};

}  // namespace brannock::logger
