// CDataProvider: the block cache of one disk, as the host holds it
// (IDataProvider) and as the cache counts it (MyPointMgr).
//
// Reference count: object lifetime. It starts at 1, the plug-in object's
// provider map; OpenProvider adds one per caller (given back by Close), and
// every block holds one on its owner, so the provider outlives its blocks.
// User count: who keeps the block index alive. It starts at 1, the
// registration; every fetch batch in flight adds one. When it drops to 0
// (CloseIndex) the index is emptied: its blocks leave the LRU list and lose
// their index reference.
//
// The block index (offset to block, one reference per entry) is read under a
// per-thread reader slot and changed under all slots (block_index.h); its
// locks are never held together with the LRU list's lock.
// The change event is pulsed whenever a block of this provider leaves the
// pending state; waiters re-check the block's state at least every 500 ms.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "cache/block_cache.h"
#include "cache/block_index.h"
#include "cache/cache_block.h"
#include "cache/fetch_batch.h"
#include "platform/event.h"
#include "tarnwick/disk_descriptor.h"
#include "tarnwick/plugin.h"
#include "tarnwick/request_records.h"
#include "tarnwick/status.h"

namespace tarnwick::cache {

// Reads of this length or more bypass the cache.
inline constexpr uint32_t kDirectReadBytes = 8388608;
// The most blocks a read through the cache covers.
inline constexpr uint32_t kMaxReadBlocks = kDirectReadBytes / kBlockSize + 1;

class CDataProvider final : public MyPointMgr, public IDataProvider {
 public:
  // A provider for `descriptor` (its copy: as many bytes as its first byte
  // says, room for a whole descriptor, the rest zero) with one reference and
  // one user. Null when memory runs out.
  static CDataProvider* Create(BlockCache* cache, const DiskDescriptor* descriptor);

  CDataProvider(const CDataProvider&) = delete;
  CDataProvider& operator=(const CDataProvider&) = delete;

  // MyPointMgr.
  int32_t AddRef() override;
  int32_t Release() override;

  // IDataProvider.
  void Close(uint32_t flag) override;
  Status Read(HostReadRequest* request, const ReadParams* params) override;

  static CDataProvider* FromInterface(IDataProvider* provider) {
    return static_cast<CDataProvider*>(provider);
  }

  // One user fewer; at 0 the index is emptied. The new user count.
  int32_t CloseIndex();
  void AddUser() { users_.fetch_add(1, std::memory_order_relaxed); }

  // Stores `length` bytes pushed by a peer for the block at `offset`: fills a
  // pending block (0), refuses a ready or failed one (kStatusBlockNotPending),
  // creates a listed ready block for an offset not in the index (0).
  // kStatusInvalidParameter above 131072 bytes; kStatusInsufficientResources
  // when no record or buffer can be had.
  Status StoreBlock(int64_t offset, const void* source, uint32_t length);

  // Takes the index entry of `block` out if it still names that block, and
  // drops the entry's reference. True when it was there.
  bool RemoveFromIndex(CacheBlock* block);
  // The same for `count` blocks of this provider, under one write lock of
  // the index; the caller holds a reference on each. How many were there.
  size_t RemoveFromIndex(CacheBlock* const* blocks, size_t count);
  // The block at `offset` with a reference for the caller, or null.
  CacheBlock* FindBlock(int64_t offset);
  // Blocks in the index at the moment.
  size_t index_size();

  // Pulses the change event: a block of this provider left the pending state.
  void PulseChange() { change_event_.Pulse(); }
  platform::Event& change_event() { return change_event_; }

  BlockCache& cache() const { return *cache_; }
  // The copy of the host's descriptor; `descriptor_length()` bytes of it
  // are the host's, and it is at least a whole descriptor long.
  const DiskDescriptor& descriptor() const {
    return *reinterpret_cast<const DiskDescriptor*>(descriptor_.get());
  }
  const uint8_t* descriptor_bytes() const { return descriptor_.get(); }
  uint8_t descriptor_length() const { return descriptor_[0]; }
  const uint8_t* disk_key() const { return descriptor().disk_key; }
  uint64_t disk_size() const { return descriptor().disk_size; }
  int32_t reference_count() const { return refs_.load(); }
  int32_t user_count() const { return users_.load(); }

  // The read path's steps (read_path.cc).
  // Looks up (and creates, pending, with origin `mode`) the `count` blocks
  // from `first`; see read_path.cc. 0 or kStatusInsufficientResources. When
  // every block is in the index it takes only its thread's reader slot;
  // otherwise it looks the whole run up again, and creates what is missing,
  // under the index's write lock.
  Status LookupBlocks(FetchBatch* batch, int64_t first, uint32_t count, uint16_t mode);
  // One fetch per new block of `batch`, with the parameter block
  // `parameter_template` (read parameters or a descriptor copy, as long as
  // its first byte says) as template.
  void SendFetches(FetchBatch* batch, const uint8_t* parameter_template);
  // Fetches up to `count` blocks from `start` that the index does not know
  // yet, with no host request: kStatusPending when fetches went out, 0 when
  // every block is known, kStatusEndOfFile at or past the end of the disk,
  // kHresultOutOfMemory or kStatusInsufficientResources without memory.
  Status ReadAhead(int64_t start, uint32_t count);
  // Sends one demand-origin fetch (a promotion batch) for each of `count`
  // blocks that is still pending, taking the caller's reference on each; the
  // others' references are dropped. `params` are the demand read's
  // parameters (the template). Used by the delayed promotions.
  void PromoteBlocks(CacheBlock* const* blocks, uint32_t count, const uint8_t* params);
  // Delivers `request` from `count` blocks the caller holds references on.
  Status CompleteRead(HostReadRequest* request, CacheBlock* const* blocks, uint32_t count);

 private:
  CDataProvider(BlockCache* cache, std::unique_ptr<uint8_t[]> descriptor);
  ~CDataProvider() = default;

  // Sets the origin of every read-ahead block of `batch` to demand and
  // promotes those still pending (promotion_delay.h): at once when their
  // read-ahead fetch is older than the promotion delay, else through the
  // delayed promotions when it reaches that age.
  void Promote(const FetchBatch* batch, const uint8_t* params);
  // Sends the fetches of a promotion batch whose blocks hold references.
  void SendPromotion(FetchBatch* promotion, const uint8_t* params);
  // Sends one fetch of `batch` for each of the `count` blocks of `list`.
  void SendFetchesFor(FetchBatch* batch, CacheBlock* const* list, uint32_t count,
                      const uint8_t* parameter_template);

  std::atomic<int32_t> refs_{1};
  std::atomic<int32_t> users_{1};
  platform::Event change_event_{platform::EventReset::kManual};
  BlockIndex index_;
  const std::unique_ptr<uint8_t[]> descriptor_;
  BlockCache* const cache_;
};

}  // namespace tarnwick::cache
