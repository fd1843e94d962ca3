// LruList: the one list of evictable blocks that all providers share, newest
// at the front, with the critical section that guards it.
//
// The lock guards the links and `lastUse` of every listed block. No code holds
// it together with a provider's index lock: each operation takes it, does its
// pointer work and leaves it before references are dropped.
//
// The list holds one reference on each listed block. Every link change first
// checks that the neighbours point back at the entry and ends the process at
// once when they do not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "cache/cache_block.h"
#include "cache/lru_link.h"
#include "platform/critical_section.h"
#include "platform/thread_annotations.h"

namespace tarnwick::cache {

class LruList {
 public:
  LruList() = default;
  LruList(const LruList&) = delete;
  LruList& operator=(const LruList&) = delete;

  // Links `count` blocks, in order, at the newest end; the caller hands one
  // reference per block to the list. A block no index names any more (its
  // fetch failed, or its provider's index was closed) is not listed, and its
  // reference is dropped after the lock. A block that is listed already ends
  // the process (it would corrupt the list). No blocks: no lock.
  void LinkNewest(CacheBlock* const* blocks, size_t count);

  // For every listed block among `blocks`: `lastUse` = now (read once before
  // the lock) and moved to the newest end. Blocks not listed are left alone.
  void TouchBlocks(CacheBlock* const* blocks, size_t count);

  // Unlinks every listed block of `index` and then, after the lock, drops the
  // list's reference of each.
  void UnlinkBlocks(const std::map<int64_t, CacheBlock*>& index);

  // count > 0: unlinks up to `count` blocks from the oldest end into `taken`.
  // count 0: unlinks from the oldest end every block with lastUse + idle_ms
  // <= now, stopping at the first younger one. The list's references pass to
  // the caller. Returns how many were taken.
  size_t TakeOldest(std::vector<CacheBlock*>* taken, uint32_t count, uint64_t idle_ms);

  // Listed blocks at the moment.
  size_t size() const;
  // True when `block` is listed (read under the lock).
  bool Contains(const CacheBlock* block) const;

 private:
  void Unlink(LruLink* link) TW_REQUIRES(lock_);
  void PushFront(LruLink* link) TW_REQUIRES(lock_);

  mutable platform::CriticalSection lock_;
  LruLink head_ TW_GUARDED_BY(lock_);
  size_t size_ TW_GUARDED_BY(lock_) = 0;
};

}  // namespace tarnwick::cache
