#pragma once

#include <unistd.h>

namespace brannock::utils {

// Owns a file descriptor and closes it when the scope ends; a negative value owns nothing. Meant
// for descriptors that are only read from: a failure of close(2) is not reported.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }

  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace brannock::utils
