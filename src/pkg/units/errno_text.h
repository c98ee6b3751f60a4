#pragma once

#include <string>
#include <string_view>

namespace brannock::units {

// The text Go gives a system error number (syscall.Errno): the C library's description with its
// first letter lower-cased when the second is lower case ("no such file or directory",
// "permission denied"; an acronym such as "RFS specific error" stays), "errno <n>" for a number the
// C library has no description for. Independent of the locale.
std::string ErrnoText(int errnum);

// Go's *os.PathError text: "<op> <path>: <errno text>", e.g. "open /etc/x: permission denied".
std::string PathErrorText(std::string_view op, std::string_view path, int errnum);

// Go's *os.LinkError text: "<op> <from> <to>: <errno text>", e.g. "rename /a /b: permission
// denied".
std::string LinkErrorText(std::string_view op, std::string_view from, std::string_view to,
                          int errnum);

}  // namespace brannock::units
