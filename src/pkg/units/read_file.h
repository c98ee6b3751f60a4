#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/utils/error.h"

namespace brannock::units {

// The whole of the file at `path`, or the error as PathErrorText words it ("open /etc/x:
// permission denied", "read /etc/x: is a directory"). Reading stops once more than `max_bytes`
// have come: the text returned is then longer than `max_bytes`, for the caller to refuse in its
// own words.
Result<std::string> ReadFile(const std::string& path, std::size_t max_bytes = SIZE_MAX);

}  // namespace brannock::units
