// CacheBlock: one cached block (131072 bytes) of one disk.
//
// References are held by the block's index entry, by every collection a read,
// a read-ahead or a fetch batch builds (one per entry), by its LRU membership
// and by every peer push that pinned it. The last DropBlockRef recycles the
// record and its buffer (ReleaseBlock).
//
// `state` is kBlockPending until the block is filled (then the number of
// valid bytes) or fails (then the failure status); `data` is set once, by
// compare-and-swap from null. Both change only atomically, so a holder of a
// reference reads them without a lock. `indexed` changes under the owner's
// index write lock. The LRU links belong to the LRU list's lock; `in_list`
// changes only under that lock too but may be read without it. `lastUse` and
// `referenced` are what a hit leaves without any lock (LruList::TouchBlocks):
// `lastUse` only ever grows while the block is listed, and `referenced` says
// the block was used since it was last linked or given its second chance.
#pragma once

#include <atomic>
#include <cstdint>

#include "cache/lru_link.h"

namespace tarnwick::cache {

class CDataProvider;

inline constexpr uint32_t kBlockSize = 131072;
inline constexpr unsigned kBlockShift = 17;
inline constexpr uint64_t kBlockOffsetMask = kBlockSize - 1;

inline constexpr int32_t kBlockPending = -1;

// Why a block was created.
inline constexpr uint16_t kOriginStored = 0;     // stored from a peer
inline constexpr uint16_t kOriginDemand = 1;     // a demand read
inline constexpr uint16_t kOriginDemand254 = 2;  // a demand read of request class 254
inline constexpr uint16_t kOriginReadAhead = 3;

// The block's LRU links come first: the list's entries are the blocks
// themselves. A record on the record free list has the list's link there.
struct alignas(16) CacheBlock : LruLink {
  std::atomic<uint16_t> refs{0};
  std::atomic<uint16_t> origin{0};
  std::atomic<int32_t> state{kBlockPending};
  std::atomic<uint8_t*> data{nullptr};
  // True while an index entry names the block; only listed blocks that are
  // indexed can be found again, so no other block is ever listed.
  std::atomic<bool> indexed{false};
  // True while the block is on the LRU list.
  std::atomic<bool> in_list{false};
  // Used since it was linked or last passed over by eviction.
  std::atomic<bool> referenced{false};
  std::atomic<uint64_t> lastUse{0};  // tick count of the creation or the last hit
  // When its first fetch was sent (SteadyMicros), for the promotion delay.
  std::atomic<int64_t> fetch_sent_us{0};
  CDataProvider* owner = nullptr;
  int64_t offset = 0;

  bool listed() const { return in_list.load(std::memory_order_acquire); }
  static CacheBlock* FromLink(LruLink* link) { return static_cast<CacheBlock*>(link); }
};

void AddBlockRef(CacheBlock* block);
// At 0 the record and its buffer are recycled.
void DropBlockRef(CacheBlock* block);

}  // namespace tarnwick::cache
