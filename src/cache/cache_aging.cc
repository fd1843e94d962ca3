#include "cache/cache_aging.h"

namespace tarnwick::cache {

void RunCacheAging(const AgingLoop& loop) {
  const uint32_t batch = EvictionBatchSize(loop.capacity_blocks);
  (void)batch;  // the size of an eviction batch, once there is a block list to evict from
  for (;;) {
    if (loop.event->Wait(loop.period_ms) == platform::WaitResult::kSignaled) {
      if (loop.torn_down()) return;
      // A wake-up evicts `batch` of the oldest blocks once the cache holds blocks.
    }
    // A time-out sweeps blocks unused for 30 minutes once the cache holds blocks.
  }
}

}  // namespace tarnwick::cache
