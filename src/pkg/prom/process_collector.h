#pragma once

#include <memory>

#include "pkg/prom/collector.h"

namespace brannock::prom {

// Prometheus' standard process series of this process, without a name prefix, read from /proc at
// every collection: process_cpu_seconds_total, process_open_fds, process_max_fds,
// process_virtual_memory_bytes, process_virtual_memory_max_bytes, process_resident_memory_bytes,
// process_start_time_seconds. A value that cannot be read is left out of that collection without an
// error. Describes its seven descriptors; stateless, so safe to collect concurrently.
std::shared_ptr<Collector> NewProcessCollector();

}  // namespace brannock::prom
