#pragma once

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/utils/error.h"

namespace brannock::logger {

// The log file: appends each formatted entry to the base file and, before an entry, starts a new
// base file when the current one holds more than `max_size` bytes or began more than `max_age`
// ago. Replaced files are kept as base.1 (newest) to base.4 (oldest); base.5 and above are never
// touched. Only a regular file (or a path that names nothing yet) rotates: a base path that names
// a character or block device, a FIFO or a socket, directly or through a symbolic link, is opened
// for appending and written, and never renamed, replaced or removed.
//
// Installed as the logger's only output. The sink's mutex is the logger's lock: spdlog takes it
// around format + Write, so the rotator has no lock of its own. Write must only be called under
// that lock (or from a single thread, as the tests do).
//
// After a failed close, rename or removal during a rotation, and after a failed open, the
// rotator holds no file: the next Write opens the base file again (appending, with size and age
// taken from the file) and rotates again if still due, so logging recovers by itself once the
// cause is fixed.
class FileRotator final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  FileRotator(std::string base_path, std::int64_t max_size, std::chrono::nanoseconds max_age);
  ~FileRotator() override;

  // Writes one entry's bytes, rotating first when due. Returns the byte count, or the error of
  // the open, rotation or write ("open /var/log/brannock.log: permission denied"); the entry is
  // then not (or not completely) written and the size is not increased.
  brannock::Result<std::size_t> Write(std::string_view bytes);

  // Closes the current file, if any. The rotator is not meant to be written to afterwards (a
  // write would open the base file again).
  brannock::Result<void> Close();

  // The name of predecessor `n`: the base path, ".", and n.
  std::string getLogPath(int n) const;

  static constexpr int kKeepFiles = 5;  // the base file and four predecessors

 protected:
  // Formats with the installed formatter and writes; a failure throws spdlog::spdlog_ex with the
  // error's text, for the logger's error handler.
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}  // entries go straight to the file with write(2)

 private:
  brannock::Result<void> setupCurrent();
  bool shouldRotate() const;
  brannock::Result<void> rotate();
  brannock::Result<void> createBase();

  std::string base_path_;
  std::int64_t max_size_;
  std::chrono::nanoseconds max_age_;
  int current_ = -1;                                  // open descriptor of the base file, or -1
  bool rotatable_ = true;  // the base file is a regular file (a device, FIFO or socket is not)
  std::int64_t size_ = 0;                             // bytes in the current file, as counted here
  std::chrono::system_clock::time_point start_time_;  // creation, or mtime of a reopened file
};

// Makes sure the directory of `base_path` exists (creating it and its parents with mode 0755 when
// it is missing; other problems are ignored and surface at the first write) and returns a
// rotator with no file open. Never fails.
std::shared_ptr<FileRotator> NewFileRotator(std::string base_path, std::int64_t max_size,
                                            std::chrono::nanoseconds max_age);

}  // namespace brannock::logger
