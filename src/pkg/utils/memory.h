#pragma once

namespace brannock::utils {

// Gives the allocator's free memory back to the system, in every arena. The allocator keeps what
// a scrape frees for the next one (see the thresholds set at start); after a rare, far larger
// scrape that would hold on to hundreds of MiB for good. Costs a walk over the heaps: call it
// after such a scrape, not after each one.
void ReleaseFreeMemory();

}  // namespace brannock::utils
