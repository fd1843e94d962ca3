// The resident memory of this process, as the kernel counts it
// (/proc/self/status): the peak so far (VmHWM) and the present size (VmRSS).
#pragma once

#include <cstdint>

namespace tarnwick::bench {

struct ProcessMemory {
  uint64_t peak_bytes = 0;      // the most this process has held resident
  uint64_t resident_bytes = 0;  // what it holds resident now
};

// False when the figures cannot be read.
bool ReadProcessMemory(ProcessMemory* memory);

}  // namespace tarnwick::bench
