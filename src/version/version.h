#pragma once

#include <string_view>

namespace brannock::version {

// Build values, fixed when the program is built; none changes at run time.
extern const std::string_view Version;           // "1.0.0" in the release build
extern const std::string_view Revision;          // source revision, empty unless given
extern const std::string_view Branch;            // source branch, empty unless given
extern const std::string_view ToolchainVersion;  // the compiler's own version text

}  // namespace brannock::version
