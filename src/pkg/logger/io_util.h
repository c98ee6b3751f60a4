#pragma once

#include <string>
#include <string_view>

namespace brannock::logger {

// Writes all of `bytes` to `fd`: one write(2) unless the kernel takes less, retried on EINTR.
// Returns 0 on success, else the errno of the failed write.
int WriteAll(int fd, std::string_view bytes);

// The system's reason for `err`, worded as the log reports it: the C library's description with
// its first letter lower-cased ("no such file or directory"), acronyms left as they are.
std::string ErrnoText(int err);

// "<op> <path>: <reason>", for example "open /var/log/brannock.log: is a directory".
std::string PathErrorText(std::string_view op, std::string_view path, int err);

// "<op> <from> <to>: <reason>", for example "rename /a /b: permission denied".
std::string LinkErrorText(std::string_view op, std::string_view from, std::string_view to, int err);

}  // namespace brannock::logger
