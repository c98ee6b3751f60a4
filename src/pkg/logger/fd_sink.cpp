/*
 * Formats each log entry in memory, then hands the finished bytes to WriteAll in one call.
 */
#include "pkg/logger/fd_sink.h"

#include <spdlog/common.h>

#include "pkg/logger/io_util.h"
#include "pkg/units/errno_text.h"

namespace brannock::logger {

// base_sink calls this with its mutex held, so using formatter_ needs no further lock.
void FdSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t buf;
  formatter_->format(msg, buf);
  if (const int err = WriteAll(fd_, std::string_view(buf.data(), buf.size())); err != 0) {
    throw spdlog::spdlog_ex(units::PathErrorText("write", name_, err));
  }
}

}  // namespace brannock::logger
