/*
 * Asks glibc to trim its heaps, with no spare room kept on top.
 */
#include "pkg/utils/memory.h"

#include <malloc.h>

namespace brannock::utils {

void ReleaseFreeMemory() { ::malloc_trim(0); }

}  // namespace brannock::utils
