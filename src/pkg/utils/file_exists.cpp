/*
 * Tests a path with stat(2), which follows symbolic links: a dangling link counts as absent.
 */
#include "pkg/utils/file_exists.h"

#include <sys/stat.h>

namespace brannock::utils {

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace brannock::utils
