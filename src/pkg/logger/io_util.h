#pragma once

#include <string_view>

namespace brannock::logger {

// Writes all of `bytes` to `fd`: one write(2) unless the kernel takes less, retried on EINTR.
// Returns 0 on success, else the errno of the failed write.
int WriteAll(int fd, std::string_view bytes);

}  // namespace brannock::logger
