// LruList: the one list of evictable blocks that all providers share, newest
// at the front, with the critical section that guards it.
//
// The order is least-recently-used in effect, kept the CLOCK way: a hit does
// not move the block, it only marks it (`referenced`) and renews its
// `lastUse`, with no lock; eviction gives a marked block at the old end a
// second chance (clears the mark, moves it to the new end) instead of taking
// it. So the hit path takes no lock shared by all threads, and a block used
// since it reached the old end is never evicted ahead of one that was not.
//
// The lock guards the links, `in_list` and the list's count. No code holds it
// together with a provider's index lock: each operation takes it, does its
// pointer work and leaves it before references are dropped.
//
// The list holds one reference on each listed block. Every link change first
// checks that the neighbours point back at the entry and ends the process at
// once when they do not.
#pragma once

#include <cstddef>
#include <cstdint>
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

  // Links `count` blocks, in order, at the newest end, unmarked; the caller
  // hands one reference per block to the list. A block no index names any
  // more (its fetch failed, or its provider's index was closed) is not
  // listed, and its reference is dropped after the lock. A block that is
  // listed already ends the process (it would corrupt the list). No blocks:
  // no lock. `lastUse` is left as it is.
  void LinkNewest(CacheBlock* const* blocks, size_t count);

  // For every listed block among `blocks`: `lastUse` = now (read once) unless
  // it is later already, and the block is marked used. Takes no lock and
  // moves nothing; blocks not listed are left alone. A touch that races with
  // the block's eviction may be lost, as if it had come just after it.
  void TouchBlocks(CacheBlock* const* blocks, size_t count);

  // Unlinks every listed block among the `count` blocks and then, after the
  // lock, drops the list's reference of each.
  void UnlinkBlocks(CacheBlock* const* blocks, size_t count);

  // count > 0: unlinks up to `count` blocks from the oldest end into
  // `taken`; a marked block met there is unmarked and moved to the newest
  // end instead (at most once per listed block and call, so the call ends).
  // count 0 (the idle sweep): unlinks, oldest first, every listed block with
  // lastUse + idle_ms <= now, wherever it stands, and no other: a block used
  // within `idle_ms` is never taken. It walks the whole list under the lock.
  // The list's references pass to the caller. Returns how many were taken.
  size_t TakeOldest(std::vector<CacheBlock*>* taken, uint32_t count, uint64_t idle_ms);

  // Listed blocks at the moment.
  size_t size() const;
  // True when `block` is listed (read under the lock).
  bool Contains(const CacheBlock* block) const;

 private:
  void Unlink(CacheBlock* block) TW_REQUIRES(lock_);
  void PushFront(CacheBlock* block) TW_REQUIRES(lock_);

  mutable platform::CriticalSection lock_;
  LruLink head_ TW_GUARDED_BY(lock_);
  size_t size_ TW_GUARDED_BY(lock_) = 0;
};

}  // namespace tarnwick::cache
