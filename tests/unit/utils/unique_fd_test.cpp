/*
 * Checks that UniqueFd closes its descriptor at scope end and accepts -1.
 */
#include "pkg/utils/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace brannock::utils {
namespace {

// F_GETFD only reads flags, so the probe changes nothing; failures other than EBADF still count as
// open.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST(UniqueFdTest, ClosesItsDescriptorWhenTheScopeEnds) {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    const UniqueFd owner(fd);
    EXPECT_EQ(owner.get(), fd);
    EXPECT_TRUE(IsOpen(fd));
  }
  EXPECT_FALSE(IsOpen(fd));
  const UniqueFd nothing(-1);  // a failed open(2): nothing to close
  EXPECT_EQ(nothing.get(), -1);
}

}  // namespace
}  // namespace brannock::utils
