// BlockCache: what the block caches of all disks share, owned by the plug-in
// object: the record free list, the block pool with its held-buffer count,
// the capacity, the LRU list and the aging event; and the channel client and
// the host that reads and completions use.
//
// Block records come from the record free list (kept up to its depth limit)
// or else from the channel client's heap. Block buffers come from the block
// pool (131072 bytes, up to 128 kept free); the held-buffer count counts the
// buffers the pool has taken from its heap and not given back. When it rises
// above the capacity, or a buffer cannot be had, the aging thread is woken.
//
// Attach must run before any block or buffer is asked for; Configure before
// the cache is shared. Everything else is safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "cache/cache_block.h"
#include "cache/cache_timings.h"
#include "cache/delayed_promotions.h"
#include "cache/promotion_delay.h"
#include "cache/lru_list.h"
#include "channel/block_buffer_source.h"
#include "channel/memory_pool.h"
#include "platform/event.h"
#include "platform/heap.h"
#include "platform/interlocked_list.h"
#include "tarnwick/host.h"
#include "tarnwick/status.h"

namespace tarnwick::channel {
class tcp_client;
}

namespace tarnwick::cache {

// The plug-in object's map of registered providers, as a provider's Close
// sees it.
class ProviderRegistry {
 public:
  // Takes `provider` out of the map (found by its disk key; an entry of the
  // same key that names another provider stays) and releases the map's
  // reference. True when it was there.
  virtual bool RemoveProvider(CDataProvider* provider) = 0;

 protected:
  ~ProviderRegistry() = default;
};

// How far a demand read reads ahead (the `pfa2` settings): `multiple` blocks
// per block read, at least `min_segment` and otherwise at most
// `max_segment` blocks. A `multiple` of 0 turns read-ahead off.
struct ReadAheadConfig {
  uint32_t multiple = 0;
  uint32_t min_segment = 0;
  uint32_t max_segment = 0;
};

inline constexpr uint16_t kBlockPoolDepth = 128;
inline constexpr uint16_t kInitialRecordDepthLimit = 100;

class BlockCache final : public channel::BlockBufferSource {
 public:
  BlockCache(IPluginHost* host, platform::Event& aging_event,
             const CacheTimings& timings = CacheTimings());
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;
  ~BlockCache();

  // Also makes the delayed promotions, on the client's peer I/O context.
  void Attach(channel::tcp_client* client, ProviderRegistry* registry);
  void Configure(uint32_t capacity_blocks, uint16_t record_depth_limit,
                 const ReadAheadConfig& read_ahead);

  // A pending block of `provider` at `offset` with two references (one for
  // the index entry it is about to get, one for the creator), holding a
  // reference on the provider. Null when no record can be had.
  CacheBlock* CreateBlock(CDataProvider* provider, int64_t offset, uint16_t origin);
  // Recycles a block whose references are gone (or that was never shared).
  void ReleaseBlock(CacheBlock* block);

  // The block's state as soon as it is no longer pending; after the last of
  // the pauses kStatusBlockWaitTimeout.
  Status WaitBlock(CacheBlock* block);
  // Sets `data` to `buffer` and the state to `length` unless the block has
  // data already, in which case `buffer` goes back to the pool. Pulses the
  // owner's change event.
  void FillBlock(CacheBlock* block, uint8_t* buffer, uint32_t length);
  // Marks a pending block failed with `status` and pulses the owner's change
  // event; the state it had before.
  int32_t FailBlock(CacheBlock* block, Status status);

  // A 131072-byte buffer, or null after the last attempt; sleeps
  // timings().buffer_retry_ms after each failed one but the last, and
  // signals the aging event after each failed one.
  uint8_t* AllocBlockBuffer();
  // BlockBufferSource: one attempt of AllocBlockBuffer, which never sleeps,
  // and the attempts and pause of AllocBlockBuffer, for a caller that
  // waits on its own timer.
  uint8_t* TryAllocBlockBuffer() override;
  channel::BlockBufferRetry block_buffer_retry() const override {
    return {timings_.buffer_attempts, timings_.buffer_retry_ms};
  }
  void FreeBlockBuffer(void* buffer);

  LruList& lru() { return lru_; }
  IPluginHost* host() const { return host_; }
  channel::tcp_client& client() const { return *client_; }
  ProviderRegistry* registry() const { return registry_; }
  const CacheTimings& timings() const { return timings_; }
  platform::Event& aging_event() { return aging_event_; }

  // The promotion delay (promotion_delay.h) and the promotions put off by
  // it (null before Attach).
  PromotionDelay& promotion_delay() { return promotion_delay_; }
  DelayedPromotions* delayed_promotions() const { return delayed_promotions_.get(); }
  // Drops what put-off promotions hold. The owner calls it once the I/O
  // threads have ended and before the channel client (whose heap holds the
  // block records) goes.
  void AbandonPromotions() {
    if (delayed_promotions_) delayed_promotions_->AbandonAll();
  }

  uint32_t capacity() const { return capacity_; }
  const ReadAheadConfig& read_ahead() const { return read_ahead_; }
  uint16_t record_depth_limit() const { return record_depth_limit_; }
  int32_t held_buffers() const { return held_buffers_.load(std::memory_order_relaxed); }
  uint16_t free_records() const { return record_free_list_.Depth(); }
  channel::CMemoryPool& block_pool() { return block_pool_; }

 private:
  platform::InterlockedList record_free_list_;
  std::atomic<int32_t> held_buffers_{0};
  LruList lru_;
  channel::CMemoryPool block_pool_;
  platform::Event& aging_event_;
  uint32_t capacity_ = 0;
  uint16_t record_depth_limit_ = kInitialRecordDepthLimit;
  ReadAheadConfig read_ahead_;
  const CacheTimings timings_;
  PromotionDelay promotion_delay_;
  std::shared_ptr<DelayedPromotions> delayed_promotions_;
  IPluginHost* const host_;
  channel::tcp_client* client_ = nullptr;
  ProviderRegistry* registry_ = nullptr;
  platform::Heap record_heap_;
};

}  // namespace tarnwick::cache
