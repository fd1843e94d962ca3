// What the process itself uses: resident memory, threads and open
// descriptors (handles on Windows), for the host's metrics.
#pragma once

#include <cstdint>
#include <optional>

namespace tarnwick::platform {

struct ProcessUsage {
  // Each is empty when the system does not say.
  std::optional<uint64_t> resident_bytes;  // resident set (working set on Windows)
  std::optional<uint64_t> threads;
  // Open file descriptors (handles on Windows; wine does not count them).
  std::optional<uint64_t> descriptors;
};

// Reads the figures now; costs a few system calls (on Linux a read of
// /proc/self/statm, /proc/self/status and a listing of /proc/self/fd).
ProcessUsage CurrentProcessUsage();

}  // namespace tarnwick::platform
