#include "cache/cache_aging.h"

#include <vector>

#include "cache/data_provider.h"

namespace tarnwick::cache {

namespace {

// Forgets the taken blocks, oldest first, each run of one provider's blocks
// under one write lock of its index, and then drops the list's references
// (which keep every owner alive until then).
void Evict(std::vector<CacheBlock*>* taken) {
  CacheBlock* const* blocks = taken->data();
  const size_t count = taken->size();
  for (size_t begin = 0; begin < count;) {
    size_t end = begin + 1;
    while (end < count && blocks[end]->owner == blocks[begin]->owner) ++end;
    blocks[begin]->owner->RemoveFromIndex(blocks + begin, end - begin);
    begin = end;
  }
  for (CacheBlock* block : *taken) DropBlockRef(block);
  taken->clear();
}

// Buffers held by blocks (or on their way to one), not waiting on the pool.
int64_t BuffersInUse(BlockCache& cache) {
  return int64_t{cache.held_buffers()} - cache.block_pool().kept();
}

}  // namespace

size_t EvictToCapacity(BlockCache& cache, uint32_t batch, std::vector<CacheBlock*>* taken) {
  size_t evicted = 0;
  for (;;) {
    const size_t got = cache.lru().TakeOldest(taken, batch, 0);
    evicted += got;
    Evict(taken);
    // One batch as asked; more while the blocks still hold more buffers than
    // the capacity, or evicted buffers only pile up on the pool.
    if (got == 0 || BuffersInUse(cache) <= int64_t{cache.capacity()}) return evicted;
  }
}

size_t SweepIdleBlocks(BlockCache& cache, std::vector<CacheBlock*>* taken) {
  if (cache.held_buffers() <= kSweepHeldBuffers) return 0;
  const size_t got = cache.lru().TakeOldest(taken, 0, cache.timings().idle_age_ms);
  Evict(taken);
  return got;
}

void RunCacheAging(BlockCache& cache, const std::function<bool()>& torn_down) {
  const uint32_t batch = EvictionBatchSize(cache.capacity());
  std::vector<CacheBlock*> taken;
  taken.reserve(batch);
  for (;;) {
    if (cache.aging_event().Wait(cache.timings().aging_period_ms) ==
        platform::WaitResult::kSignaled) {
      if (torn_down()) return;
      EvictToCapacity(cache, batch, &taken);
    } else {
      SweepIdleBlocks(cache, &taken);
    }
  }
}

}  // namespace tarnwick::cache
