/*
 * Reads an argument file in blocks and builds its words byte by byte, so a line may span two
 * reads. Any failure drops the words read so far and returns only the error.
 */
#include "pkg/cli/args_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "pkg/units/errno_text.h"
#include "pkg/units/quote.h"
#include "pkg/utils/unique_fd.h"

namespace brannock::cli {
namespace {

// A line, with its CR and LF, must fit this many bytes, as in Go's bufio.Scanner.
constexpr std::size_t kMaxLine = 64 * 1024;

}  // namespace

Result<std::vector<std::string>> ReadArgsFile(std::string_view name) {
  if (name.empty()) return Fail("expected @ file to expand arguments from");
  const std::string path(name);
  utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return Fail("failed to open arguments file " + units::Quote(name) + ": " +
                units::PathErrorText("open", name, errno));
  }
  auto read_error = [&](const std::string& text) {
    return Fail("failed to read arguments from " + units::Quote(name) + ": " + text);
  };

  std::vector<std::string> words;
  std::string line;
  // The CR goes first, so a line of only CR LF becomes an empty word. Clearing `line` readies it
  // for the next one.
  auto finish_line = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] != '#') words.push_back(line);
    line.clear();
  };
  std::array<char, 8192> buf;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is tried again.
      if (errno == EINTR) continue;
      return read_error(units::PathErrorText("read", name, errno));
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        finish_line();
        continue;
      }
      // A CR counts towards the limit: 65535 bytes before the LF pass, and the 65536th fails.
      line.push_back(buf[i]);
      // The line and its end have to fit the scanner's buffer.
      if (line.size() >= kMaxLine) return read_error("bufio.Scanner: token too long");
    }
  }
  // Takes a last line without LF; a file that ends in LF gains no extra empty word.
  if (!line.empty()) finish_line();
  return words;
}

}  // namespace brannock::cli
