/*
 * Writes whole buffers to a file descriptor and turns errno values into message text for failed
 * path operations.
 */
#include "pkg/logger/io_util.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brannock::logger {

int WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // After a short write the loop goes on with the rest: if 60 of 100 bytes are taken, the next
    // write offers 40.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::string ErrnoText(int err) {
  // Returns null for a number it does not know, hence the numeric fallback.
  const char* desc = ::strerrordesc_np(err);
  if (desc == nullptr) return "errno " + std::to_string(err);
  std::string text(desc);
  // "Permission denied" reads "permission denied"; "STREAMS pipe error" keeps its acronym.
  if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string PathErrorText(std::string_view op, std::string_view path, int err) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(ErrnoText(err));
  return text;
}

// Names both paths, as in "rename a b: permission denied".
std::string LinkErrorText(std::string_view op, std::string_view from, std::string_view to,
                          int err) {
  std::string text;
  text.append(op).append(" ").append(from).append(" ").append(to).append(": ");
  text.append(ErrnoText(err));
  return text;
}

}  // namespace brannock::logger
