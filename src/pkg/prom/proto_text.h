#pragma once

// Strings in the protobuf text format, quoted by one of two rules. Both write \n \r \t \" and \\ as
// those escapes and the other ASCII control characters and DEL as a backslash and three octal
// digits; they differ in the single quote and in the bytes from 0x80 up.

#include <string>
#include <string_view>

namespace brannock::prom {

// `s` in double quotes with every byte outside printable ASCII escaped: bytes from 0x80 up as
// three octal digits too, ' as it is. The form Go's protobuf text printer gives, which gather
// errors quote samples in.
void AppendProtoQuotedAscii(std::string& out, std::string_view s);

// `s` in double quotes, UTF-8 kept: bytes from 0x80 up as they are, ' escaped as \'. The form
// libprotobuf's TextFormat printer gives with UTF-8 escaping, which the text encodings write.
void AppendProtoQuotedUtf8(std::string& out, std::string_view s);

}  // namespace brannock::prom
