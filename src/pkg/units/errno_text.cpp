#include "pkg/units/errno_text.h"

#include <cstring>

namespace brannock::units {

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r: returns the message, which may or may not live in buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string PathErrorText(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += ErrnoText(errnum);
  return text;
}

}  // namespace brannock::units
