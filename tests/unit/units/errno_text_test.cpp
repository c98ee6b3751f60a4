#include "pkg/units/errno_text.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace brannock::units {
namespace {

TEST(ErrnoTextTest, MatchesGoSyscallTexts) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(EISDIR), "is a directory");
  EXPECT_EQ(ErrnoText(ENOTDIR), "not a directory");
  EXPECT_EQ(ErrnoText(ELOOP), "too many levels of symbolic links");
  EXPECT_EQ(ErrnoText(EDOTDOT), "RFS specific error");  // an acronym keeps its case
  EXPECT_EQ(ErrnoText(4000), "errno 4000");
  EXPECT_EQ(PathErrorText("open", "/x", ENOENT), "open /x: no such file or directory");
  EXPECT_EQ(PathErrorText("read", "", EISDIR), "read : is a directory");
  EXPECT_EQ(LinkErrorText("rename", "/a", "/b", EACCES), "rename /a /b: permission denied");
}

}  // namespace
}  // namespace brannock::units
