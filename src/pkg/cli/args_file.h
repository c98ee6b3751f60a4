#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/utils/error.h"

namespace brannock::cli {

// The words of an "@file" argument: one word per line of the file, taken whole (a trailing CR is
// dropped), lines that begin with '#' skipped, empty lines kept as empty words. `name` is the text
// after the '@'. Errors:
//   expected @ file to expand arguments from                     (empty name)
//   failed to open arguments file "<name>": open <name>: <system error text>
//   failed to read arguments from "<name>": read <name>: <system error text>
//   failed to read arguments from "<name>": bufio.Scanner: token too long   (a line of 64 KiB)
// The file is read as a stream, so a device that never ends a line fails instead of filling memory.
Result<std::vector<std::string>> ReadArgsFile(std::string_view name);

}  // namespace brannock::cli
