/*
 * Fixes the build's identification texts at compile time, from macros and from the compiler's own
 * version string.
 */
#include "version/version.h"

namespace brannock::version {

const std::string_view Version = BRANNOCK_BUILD_VERSION;
const std::string_view Revision = BRANNOCK_BUILD_REVISION;
const std::string_view Branch = BRANNOCK_BUILD_BRANCH;
#if defined(__clang__)
// Clang also defines __GNUC__, so it has to be tested first.
const std::string_view ToolchainVersion = "clang " __clang_version__;
#elif defined(__GNUC__)
const std::string_view ToolchainVersion = "gcc " __VERSION__;
#else
const std::string_view ToolchainVersion = "unknown";
#endif

}  // namespace brannock::version
