/*
 * Checks the error texts built from errno values and from Boost error codes against the wording of
 * Go's syscall errors. ErrnoText gives the bare description; PathErrorText and LinkErrorText put
 * the operation and one or two paths in front of it.
 */
#include "pkg/units/errno_text.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>

namespace brannock::units {
namespace {

TEST(ErrnoTextTest, MatchesGoSyscallTexts) {
  // Lower case at the start, where the C library's strerror usually has a capital.
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(EISDIR), "is a directory");
  EXPECT_EQ(ErrnoText(ENOTDIR), "not a directory");
  EXPECT_EQ(ErrnoText(ELOOP), "too many levels of symbolic links");
  EXPECT_EQ(ErrnoText(EDOTDOT), "RFS specific error");  // an acronym keeps its case
  // A number with no known description falls back to the number itself.
  EXPECT_EQ(ErrnoText(4000), "errno 4000");
  EXPECT_EQ(PathErrorText("open", "/x", ENOENT), "open /x: no such file or directory");
  // An empty path is not left out: its place stays, which gives the space before the colon.
  EXPECT_EQ(PathErrorText("read", "", EISDIR), "read : is a directory");
  EXPECT_EQ(LinkErrorText("rename", "/a", "/b", EACCES), "rename /a /b: permission denied");
}

// System errors read as their number does; errors of other kinds give their own description,
// first letter lower-cased.
TEST(ErrnoTextTest, ErrorCodesOfEveryKind) {
  namespace error = boost::asio::error;
  // The system_category rows must give the same text as the bare number. The two Asio codes belong
  // to other categories, where the value is not an errno and must not be looked up as one.
  const struct {
    boost::system::error_code ec;
    const char* want;
  } cases[] = {
      {{ECONNREFUSED, boost::system::system_category()}, "connection refused"},
      {{EMFILE, boost::system::system_category()}, "too many open files"},
      {{EDOTDOT, boost::system::system_category()}, "RFS specific error"},
      {error::make_error_code(error::host_not_found), "host not found (authoritative)"},
      {error::make_error_code(error::eof), "end of file"},
  };
  // On failure also prints Boost's own message, to compare with the text that was built from it.
  for (const auto& c : cases) EXPECT_EQ(ErrnoText(c.ec), c.want) << c.ec.message();
}

}  // namespace
}  // namespace brannock::units
