#pragma once

#include <string>

namespace brannock::utils {

// True when a status query of `path` succeeds, whatever the reason of a failure.
bool FileExists(const std::string& path);

}  // namespace brannock::utils
