// The cache aging thread's loop: it keeps the cache within its capacity and
// drops blocks nobody has used for a long time.
//
// It waits on the aging event for up to the aging period. Woken, it ends if
// the plug-in object is being torn down; otherwise it evicts a batch of the
// oldest listed blocks, and goes on evicting batches while the buffers that
// blocks hold (the held-buffer count less the buffers waiting on the block
// pool's free list) are above the capacity and blocks are listed. After a
// time-out with more than 256 held buffers it takes every listed block
// unused for the idle age, oldest first.
//
// Eviction unlinks under the LRU lock only (a batch passes over blocks used
// since they were listed or last passed over, see lru_list.h); the blocks'
// index entries are then removed, each run of one provider's blocks under one
// write lock of its index, and the references are dropped with no lock held.
// A reader that holds a reference keeps its block.
#pragma once

#include <cstdint>
#include <functional>

#include "cache/block_cache.h"

namespace tarnwick::cache {

// The fewest blocks a wake-up evicts.
inline constexpr uint32_t kMinEvictionBatch = 20;
// Above this many held buffers a time-out sweeps idle blocks.
inline constexpr int32_t kSweepHeldBuffers = 256;

// Blocks evicted per batch: 1/128 of the capacity, at least 20.
constexpr uint32_t EvictionBatchSize(uint32_t capacity_blocks) {
  const uint32_t share = capacity_blocks >> 7;
  return share < kMinEvictionBatch ? kMinEvictionBatch : share;
}

// Runs on the aging thread (the caller sets its priority) until woken with
// `torn_down` true.
void RunCacheAging(BlockCache& cache, const std::function<bool()>& torn_down);

// One wake-up's eviction, and one time-out's sweep; the blocks they took.
size_t EvictToCapacity(BlockCache& cache, uint32_t batch, std::vector<CacheBlock*>* taken);
size_t SweepIdleBlocks(BlockCache& cache, std::vector<CacheBlock*>* taken);

}  // namespace tarnwick::cache
