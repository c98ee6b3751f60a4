#include "pkg/prom/proto_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace brannock::prom {
namespace {

// The same text by both rules: they agree on the escapes and on ASCII controls, and part on the
// single quote and on bytes from 0x80 up.
TEST(ProtoTextTest, QuotesByEitherRule) {
  struct Case {
    std::string_view in;
    const char* ascii;
    const char* utf8;
  };
  const Case cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"a\nb\rc\td\"e\\f", R"("a\nb\rc\td\"e\\f")", R"("a\nb\rc\td\"e\\f")"},
      {std::string_view("\0\x01\x1f\x7f", 4), R"("\000\001\037\177")", R"("\000\001\037\177")"},
      {"it's", R"("it's")", R"("it\'s")"},
      {"caf\xc3\xa9", R"("caf\303\251")", "\"caf\xc3\xa9\""},
      {"\xff", R"("\377")", "\"\xff\""},
  };
  for (const Case& c : cases) {
    std::string ascii = "<", utf8 = "<";
    AppendProtoQuotedAscii(ascii, c.in);
    AppendProtoQuotedUtf8(utf8, c.in);
    EXPECT_EQ(ascii, std::string("<") + c.ascii) << c.ascii;
    EXPECT_EQ(utf8, std::string("<") + c.utf8) << c.utf8;
  }
}

}  // namespace
}  // namespace brannock::prom
