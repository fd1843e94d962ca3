// FetchBatch: the blocks of one demand read, read-ahead run or promotion, and
// the one server fetch (BlockFetch) per block it sends, in one allocation.
//
// `blocks` holds one reference per entry: for a demand read every block the
// read covers, in offset order; for the other batches the blocks fetched.
// `new_blocks` is the set, ordered by address, of the blocks the batch's
// lookup created; their index references travel with the batch until it
// finishes. `pending` starts at 1 and is set to the number of fetches sent;
// the completion that brings it to 0 finishes and frees the batch, and only
// that one touches `blocks` and `new_blocks` after the fetches went out. The
// host request is taken, once, by atomic exchange with null by whoever
// completes the host.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "cache/cache_block.h"
#include "tarnwick/request_records.h"

namespace tarnwick::cache {

class CDataProvider;

inline constexpr uint32_t kPromotionBatch = 4;

struct FetchBatch {
  std::atomic<int32_t> pending{1};
  CDataProvider* provider = nullptr;  // set when fetches are sent (one user)
  std::atomic<HostReadRequest*> host_request{nullptr};
  uint32_t room = 0;                  // blocks (and fetches) it has room for
  uint32_t block_count = 0;
  uint32_t new_count = 0;
  uint8_t fetch_header[4] = {};       // type 3, origin byte, zero flags
  uint32_t promotion = 0;             // kPromotionBatch or 0
  int64_t limit = 0;                  // the disk size; no fetch reaches past it
  int64_t sent_us = 0;                // SteadyMicros when its fetches went out

  // Zero-filled room for `count` blocks with `origin` as fetch origin byte;
  // null when memory runs out.
  static FetchBatch* Allocate(uint32_t count, uint8_t origin);
  // Frees the memory; the references must have been dealt with.
  static void Free(FetchBatch* batch);

  CacheBlock** blocks() { return reinterpret_cast<CacheBlock**>(fetches() + room); }
  CacheBlock** new_blocks() { return blocks() + room; }
  CacheBlock* const* blocks() const { return const_cast<FetchBatch*>(this)->blocks(); }
  BlockFetch* fetches() { return reinterpret_cast<BlockFetch*>(this + 1); }

  void AddBlock(CacheBlock* block) { blocks()[block_count++] = block; }
  void AddNewBlock(CacheBlock* block) { new_blocks()[new_count++] = block; }
  // Sorts the new blocks by address, the order of the set.
  void SortNewBlocks();
  // True when `block` is among the new blocks (after SortNewBlocks).
  bool IsNew(const CacheBlock* block) const;
  // Drops the reference of every block in `blocks`.
  void DropBlocks();
};

static_assert(sizeof(FetchBatch) % alignof(BlockFetch) == 0);

}  // namespace tarnwick::cache
