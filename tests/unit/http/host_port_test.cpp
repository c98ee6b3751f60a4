#include "pkg/http/host_port.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brannock::http {
namespace {

// The two splitters side by side: the strict one refuses what the loose one takes as it stands
// (stray brackets, colons after a bracketed host), and each refuses what has no port at all.
TEST(HostPortTest, SplitsStrictlyOrByShapeAlone) {
  struct Case {
    const char* text;
    const char* strict;  // "host|port", or the error
    const char* loose;   // "host|port", or nullptr when refused
  };
  const Case cases[] = {
      {"127.0.0.1:9053", "127.0.0.1|9053", "127.0.0.1|9053"},
      {"[::1]:9053", "::1|9053", "::1|9053"},
      {":9053", "|9053", "|9053"},
      {"host:", "host|", "host|"},
      {"[a:b]:", "a:b|", "a:b|"},
      {"host", "address host: missing port in address", nullptr},
      {"::1:80", "address ::1:80: too many colons in address", nullptr},
      {"[::1]", "address [::1]: missing port in address", nullptr},
      {"[::1]80", "address [::1]80: missing port in address", nullptr},
      {"[::1:80", "address [::1:80: missing ']' in address", nullptr},
      {"[a]:b:c", "address [a]:b:c: too many colons in address", "a|b:c"},
      {"a]:80", "address a]:80: unexpected ']' in address", "a]|80"},
      {"a[b:80", "address a[b:80: unexpected '[' in address", "a[b|80"},
      {"[a]:8]0", "address [a]:8]0: unexpected ']' in address", "a|8]0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto strict = SplitHostPort(c.text);
    EXPECT_EQ(strict ? strict->host + "|" + strict->port : strict.error().message(), c.strict);
    const std::optional<HostPort> loose = SplitHostPortLoosely(c.text);
    EXPECT_EQ(loose ? std::optional(loose->host + "|" + loose->port) : std::nullopt,
              c.loose ? std::optional<std::string>(c.loose) : std::nullopt);
  }
}

TEST(HostPortTest, JoinsWithBracketsAroundAHostWithAColon) {
  EXPECT_EQ(JoinHostPort("127.0.0.1", "9053"), "127.0.0.1:9053");
  EXPECT_EQ(JoinHostPort("::1", "9053"), "[::1]:9053");
  EXPECT_EQ(JoinHostPort("fe80::1%eth0", "80"), "[fe80::1%eth0]:80");
  EXPECT_EQ(JoinHostPort("", "9053"), ":9053");
  EXPECT_EQ(AddressError("", "invalid port"), "invalid port");
  EXPECT_EQ(AddressError("70000", "invalid port"), "address 70000: invalid port");
}

}  // namespace
}  // namespace brannock::http
