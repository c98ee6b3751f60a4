#pragma once

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <string>

namespace brannock::logger {

// A logger output that writes each formatted entry to a file descriptor it does not own (standard
// error for the start-up logger), with one write(2) per entry and no buffering, so nothing is
// lost when the process ends with _exit. A failed write throws spdlog::spdlog_ex with the text
// "write <name>: <reason>", which the logger's error handler reports.
class FdSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  FdSink(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  int fd_;
  std::string name_;  // as the error text names the output, e.g. "/dev/stderr"
};

}  // namespace brannock::logger
