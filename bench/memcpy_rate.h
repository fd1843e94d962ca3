// One core's memcpy rate: the limit beside which a read that copies its data
// out of the cache is seen.
//
// The calling thread copies one buffer into another, block by block, both
// larger than the processor's caches, so that the rate is the memory's as one
// core sees it and not the cache's. Both buffers are written before the
// first pass, so that no page fault is timed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::bench {

struct MemcpyResult {
  uint64_t buffer_bytes = 0;         // bytes copied per pass
  uint32_t copy_bytes = 0;           // bytes per memcpy call
  std::vector<double> pass_seconds;  // one per pass
  std::string error;                 // empty when every pass ran
};

// `passes` passes over buffers of `buffer_bytes` (a multiple of
// `copy_bytes`, which is at least 1).
MemcpyResult MeasureMemcpy(uint64_t buffer_bytes, uint32_t copy_bytes, int passes);

}  // namespace tarnwick::bench
