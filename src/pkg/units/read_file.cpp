/*
 * Reads a file through a raw descriptor in chunks of up to 64 KiB. The size from fstat only
 * reserves memory; the read loop decides where the content ends.
 */
#include "pkg/units/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/units/errno_text.h"
#include "pkg/utils/unique_fd.h"

namespace brannock::units {

Result<std::string> ReadFile(const std::string& path, std::size_t max_bytes) {
  utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(PathErrorText("open", path, errno));
  std::string content;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<std::size_t>(st.st_size) <= max_bytes) {
    content.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[65536];
  // With `<=`, a file of exactly `max_bytes` gets one more read to find its end; the overshoot is
  // at most one buffer.
  while (content.size() <= max_bytes) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathErrorText("read", path, errno));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  return content;
}

}  // namespace brannock::units
