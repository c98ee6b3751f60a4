#pragma once

#include <string>
#include <string_view>

namespace boost::system {
class error_code;
}

namespace brannock::units {

// The text of a system error number: the C library's description with its first letter
// lower-cased when the second is lower case ("no such file or directory", "permission denied"; an
// acronym such as "RFS specific error" stays), "errno <n>" for a number the C library has no
// description for. Independent of the locale. (The text of Go's syscall.Errno.)
std::string ErrnoText(int errnum);

// The text of `ec` in the same form: ErrnoText of its number for a system error; for an error of
// another kind (a name lookup, the end of a stream), its own description with the first letter
// lower-cased ("host not found (authoritative)").
std::string ErrnoText(const boost::system::error_code& ec);

// "<op> <path>: <errno text>", e.g. "open /etc/x: permission denied" (Go's *os.PathError).
std::string PathErrorText(std::string_view op, std::string_view path, int errnum);

// "<op> <from> <to>: <errno text>", e.g. "rename /a /b: permission denied" (Go's
// *os.LinkError).
std::string LinkErrorText(std::string_view op, std::string_view from, std::string_view to,
                          int errnum);

}  // namespace brannock::units
