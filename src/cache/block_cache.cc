#include "cache/block_cache.h"

#include <new>

#include "cache/data_provider.h"
#include "channel/tcp_client.h"
#include "platform/clock.h"
#include "platform/thread.h"

namespace tarnwick::cache {

void AddBlockRef(CacheBlock* block) { block->refs.fetch_add(1, std::memory_order_relaxed); }

void DropBlockRef(CacheBlock* block) {
  if (block->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    block->owner->cache().ReleaseBlock(block);
  }
}

BlockCache::BlockCache(IPluginHost* host, platform::Event& aging_event,
                       const CacheTimings& timings)
    : block_pool_(kBlockSize, kBlockPoolDepth),
      aging_event_(aging_event),
      timings_(timings),
      promotion_delay_(timings.promotion),
      host_(host) {}

BlockCache::~BlockCache() {
  // Kept records are blocks of the channel client's heap, which goes with it.
  record_free_list_.Flush();
}

void BlockCache::Attach(channel::tcp_client* client, ProviderRegistry* registry) {
  client_ = client;
  registry_ = registry;
  record_heap_ = client->heap();
  delayed_promotions_ = std::make_shared<DelayedPromotions>(client->io_context());
}

void BlockCache::Configure(uint32_t capacity_blocks, uint16_t record_depth_limit,
                           const ReadAheadConfig& read_ahead) {
  capacity_ = capacity_blocks;
  record_depth_limit_ = record_depth_limit;
  read_ahead_ = read_ahead;
}

CacheBlock* BlockCache::CreateBlock(CDataProvider* provider, int64_t offset, uint16_t origin) {
  void* memory = record_free_list_.Pop();
  if (memory == nullptr) memory = record_heap_.Allocate(sizeof(CacheBlock));
  if (memory == nullptr) return nullptr;
  auto* block = new (memory) CacheBlock;
  block->refs.store(2, std::memory_order_relaxed);
  block->origin.store(origin, std::memory_order_relaxed);
  block->lastUse = platform::TickCount64();
  block->owner = provider;
  block->offset = offset;
  provider->AddRef();
  return block;
}

void BlockCache::ReleaseBlock(CacheBlock* block) {
  // Both fields are read before the destructor runs, since the record is dead after it and its
  // memory may be reused as a list link.
  CDataProvider* owner = block->owner;
  uint8_t* data = block->data.load(std::memory_order_acquire);
  block->~CacheBlock();
  owner->Release();
  if (data != nullptr) FreeBlockBuffer(data);
  if (record_free_list_.Depth() < record_depth_limit_) {
    record_free_list_.Push(reinterpret_cast<platform::ListEntry*>(block));
  } else {
    record_heap_.Free(block);
  }
}

Status BlockCache::WaitBlock(CacheBlock* block) {
  for (uint32_t pause = 1;; ++pause) {
    const int32_t state = block->state.load(std::memory_order_acquire);
    if (state != kBlockPending) return state;
    // The state is read once more after the last pause: with 2 spin pauses and 5 pauses in all,
    // pauses 3 to 5 wait on the event and the sixth look returns the timeout.
    if (pause > timings_.block_wait_pauses) return kStatusBlockWaitTimeout;
    if (pause <= timings_.block_spin_pauses) {
      platform::CpuPause();
    } else {
      block->owner->change_event().Wait(timings_.block_wait_ms);
    }
  }
}

void BlockCache::FillBlock(CacheBlock* block, uint8_t* buffer, uint32_t length) {
  uint8_t* expected = nullptr;
  if (!block->data.compare_exchange_strong(expected, buffer, std::memory_order_acq_rel)) {
    if (buffer != nullptr) FreeBlockBuffer(buffer);
    return;
  }
  // Set after `data`, so a waiter that sees the length also sees the buffer. Unlike FailBlock,
  // this replaces whatever state was there, even a failure.
  block->state.exchange(static_cast<int32_t>(length), std::memory_order_acq_rel);
  block->owner->PulseChange();
}

int32_t BlockCache::FailBlock(CacheBlock* block, Status status) {
  int32_t previous = kBlockPending;
  // When the block is no longer pending, the exchange loads its real state into `previous`, so
  // kBlockPending comes back only to the caller that changed it.
  block->state.compare_exchange_strong(previous, status, std::memory_order_acq_rel);
  block->owner->PulseChange();
  return previous;
}

uint8_t* BlockCache::TryAllocBlockBuffer() {
  int32_t fresh = 0;
  void* buffer = block_pool_.Alloc(&fresh);
  if (buffer == nullptr) {
    aging_event_.Set();
    return nullptr;
  }
  if (fresh != 0) {
    const int32_t held = held_buffers_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (static_cast<int64_t>(held) > static_cast<int64_t>(capacity_)) aging_event_.Set();
  }
  return static_cast<uint8_t*>(buffer);
}

uint8_t* BlockCache::AllocBlockBuffer() {
  for (uint32_t attempt = 1; attempt <= timings_.buffer_attempts; ++attempt) {
    if (uint8_t* buffer = TryAllocBlockBuffer()) return buffer;
    if (attempt < timings_.buffer_attempts) platform::SleepMs(timings_.buffer_retry_ms);
  }
  return nullptr;
}

void BlockCache::FreeBlockBuffer(void* buffer) {
  if (buffer == nullptr) return;
  if (block_pool_.Free(buffer)) held_buffers_.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace tarnwick::cache
