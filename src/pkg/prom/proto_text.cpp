/*
 * Quotes strings for the protobuf text format through one template, whose rule is fixed at compile
 * time by the two public functions. Each byte is handled alone, so malformed UTF-8 needs no
 * special case.
 */
#include "pkg/prom/proto_text.h"

namespace brannock::prom {
namespace {

enum class Rule { kAscii, kUtf8 };

template <Rule kRule>
void AppendProtoQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (const char ch : s) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test for control
    // characters below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += kRule == Rule::kUtf8 ? "\\'" : "'";
        break;
      default:
        if (c < 0x20 || c == 0x7F || (kRule == Rule::kAscii && c >= 0x80)) {
          // Always three octal digits, so a digit that follows in the text cannot join the escape:
          // 0x1F becomes \037 and 0xE9 becomes \351.
          out.push_back('\\');
          out.push_back(static_cast<char>('0' + (c >> 6)));
          out.push_back(static_cast<char>('0' + ((c >> 3) & 7)));
          out.push_back(static_cast<char>('0' + (c & 7)));
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

void AppendProtoQuotedAscii(std::string& out, std::string_view s) {
  AppendProtoQuoted<Rule::kAscii>(out, s);
}

void AppendProtoQuotedUtf8(std::string& out, std::string_view s) {
  AppendProtoQuoted<Rule::kUtf8>(out, s);
}

}  // namespace brannock::prom
