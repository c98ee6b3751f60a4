#pragma once

#include <string>
#include <string_view>

namespace brannock::units {

// The text Go gives a system error number (syscall.Errno): the C library's message with its first
// letter in lower case ("no such file or directory", "permission denied", "is a directory").
std::string ErrnoText(int errnum);

// Go's *os.PathError text: "<op> <path>: <errno text>", e.g. "open /etc/x: permission denied".
std::string PathErrorText(std::string_view op, std::string_view path, int errnum);

}  // namespace brannock::units
