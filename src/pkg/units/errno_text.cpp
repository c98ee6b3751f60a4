/*
 * Turns system error numbers and Boost error codes into message text; the path and link forms put
 * their operation and names in front of the number form's result.
 */
#include "pkg/units/errno_text.h"

#include <boost/system/error_code.hpp>
#include <cctype>
#include <cstring>

namespace brannock::units {

std::string ErrnoText(int errnum) {
  // strerrordesc_np: the English description, whatever the locale; null for an unknown number.
  const char* desc = ::strerrordesc_np(errnum);
  if (desc == nullptr) return "errno " + std::to_string(errnum);
  std::string text(desc);
  if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string ErrnoText(const boost::system::error_code& ec) {
  // Codes of other categories number their errors independently, so their values must not be
  // looked up as errno numbers.
  if (ec.category() == boost::system::system_category()) return ErrnoText(ec.value());
  std::string text = ec.message();
  // std::tolower is undefined for negative values other than EOF, hence the cast through unsigned
  // char.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The caller passes the number in, so errno changing while the text is built does not matter.
std::string PathErrorText(std::string_view op, std::string_view path, int errnum) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(ErrnoText(errnum));
  return text;
}

std::string LinkErrorText(std::string_view op, std::string_view from, std::string_view to,
                          int errnum) {
  std::string text;
  text.append(op).append(" ").append(from).append(" ").append(to).append(": ");
  text.append(ErrnoText(errnum));
  return text;
}

}  // namespace brannock::units
