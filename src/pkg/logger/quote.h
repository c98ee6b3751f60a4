#pragma once

#include <spdlog/common.h>

#include <cstddef>
#include <string_view>

namespace brannock::logger {

// True unless every byte of `text` is an ASCII letter or digit or one of - . / @ ^ _ +; such a
// text is written bare in a key=value line. The empty text needs no quoting.
bool NeedsQuoting(std::string_view text);

// Appends `text` in double quotes with backslash escapes, the way Go's %q verb writes it:
// \" and \\; \a \b \f \n \r \t \v; \xhh for other ASCII controls, DEL and each byte that is not
// part of valid UTF-8; \uhhhh or \Uhhhhhhhh for non-printable code points (other controls,
// format characters, spaces other than U+0020, line and paragraph separators, private use,
// noncharacters). Printable non-ASCII characters are copied unchanged; code points that no
// Unicode version assigns yet are treated as printable.
void AppendQuoted(std::string_view text, spdlog::memory_buf_t& dest);

// Number of code points in `text`, each byte outside valid UTF-8 counting as one: the width by
// which the coloured key=value line pads its message.
std::size_t RuneCount(std::string_view text);

}  // namespace brannock::logger
