#include "cache/block_fetched.h"

#include <algorithm>
#include <new>

#include "cache/data_provider.h"
#include "cache/promotion_delay.h"

namespace tarnwick::cache {

namespace {

// Drops the failed blocks from the batch's new blocks, keeping set order.
void KeepGoodNewBlocks(FetchBatch* batch) {
  CacheBlock** set = batch->new_blocks();
  uint32_t kept = 0;
  for (uint32_t i = 0; i < batch->new_count; ++i) {
    if (set[i]->state.load(std::memory_order_acquire) >= 0) set[kept++] = set[i];
  }
  batch->new_count = kept;
}

void FreeBatch(FetchBatch* batch) {
  CDataProvider* provider = batch->provider;
  // The batch's blocks may hold the provider's last references.
  provider->AddRef();
  batch->DropBlocks();
  FetchBatch::Free(batch);
  provider->CloseIndex();
  provider->Release();
}

// A batch whose host request was completed already, or never had one.
void FinishWithoutHost(FetchBatch* batch) {
  KeepGoodNewBlocks(batch);
  CacheBlock** set = batch->new_blocks();
  for (uint32_t i = 0; i < batch->new_count; ++i) AddBlockRef(set[i]);
  batch->provider->cache().lru().LinkNewest(set, batch->new_count);
  FreeBatch(batch);
}

void FinishWithHost(FetchBatch* batch, HostReadRequest* request) {
  CDataProvider* provider = batch->provider;
  provider->CompleteRead(request, batch->blocks(), batch->block_count);
  KeepGoodNewBlocks(batch);
  provider->cache().lru().LinkNewest(batch->new_blocks(), batch->new_count);
  // The listed blocks' references pass from the batch to the list.
  CacheBlock** blocks = batch->blocks();
  uint32_t kept = 0;
  for (uint32_t i = 0; i < batch->block_count; ++i) {
    if (!batch->IsNew(blocks[i])) blocks[kept++] = blocks[i];
  }
  batch->block_count = kept;
  provider->cache().lru().TouchBlocks(blocks, kept);
  FreeBatch(batch);
}

// True when CompleteRead would find a block still pending and wait for it.
// A block that has left the pending state never returns to it.
bool WouldWait(const FetchBatch* batch, const HostReadRequest* request) {
  if ((request->header.flags & kRequestFlagNoData) != 0) return false;
  CacheBlock* const* blocks = batch->blocks();
  for (uint32_t i = 0; i < batch->block_count; ++i) {
    if (blocks[i]->state.load(std::memory_order_acquire) == kBlockPending) return true;
  }
  return false;
}

struct DeferredFinish {
  FetchBatch* batch;
  HostReadRequest* request;
};

void RunDeferredFinish(void* raw) {
  auto* item = static_cast<DeferredFinish*>(raw);
  FetchBatch* batch = item->batch;
  HostReadRequest* request = item->request;
  delete item;
  FinishWithHost(batch, request);
}

}  // namespace

Status OnBlockFetched(FetchBatch* batch, BlockFetch* fetch, const StatusBlock* status,
                      uint8_t* data, BlockingWorkQueue* defer) {
  auto* block = static_cast<CacheBlock*>(fetch->block);
  BlockCache& cache = block->owner->cache();
  Status result = status->status;
  if (result >= 0) {
    // Fewer bytes than asked for would stay cached as a short block and fail
    // every later read of it; as a failed fetch the next read asks again.
    const int64_t asked = std::min<int64_t>(kBlockSize, batch->limit - block->offset);
    if (data == nullptr || int64_t{status->length} < asked) {
      cache.FreeBlockBuffer(data);
      result = kStatusEndOfFile;
    }
  }
  if (result < 0) {
    if (HostReadRequest* request = batch->host_request.exchange(nullptr)) {
      StatusBlock failed{result, 0};
      cache.host()->Complete(request, &failed, nullptr);
    }
    const int32_t previous = cache.FailBlock(block, result);
    // A promotion leaves the block to its own batch; a block filled meanwhile
    // (by a peer or the other fetch) stays ready and cached.
    if (batch->promotion == 0 && previous < 0) block->owner->RemoveFromIndex(block);
  } else {
    // Demand replies (promotions too) set the promotion delay.
    if (batch->fetch_header[1] != kFetchOriginReadAhead) {
      cache.promotion_delay().Record(SteadyMicros() - batch->sent_us);
    }
    cache.FillBlock(block, data, status->length);
  }
  if (batch->pending.fetch_sub(1, std::memory_order_acq_rel) != 1) return result;

  HostReadRequest* request = batch->host_request.exchange(nullptr);
  if (request == nullptr) {
    FinishWithoutHost(batch);
    return result;
  }
  if (defer != nullptr && WouldWait(batch, request)) {
    // When the item cannot be had or queued, the wait happens here after all.
    auto* item = new (std::nothrow) DeferredFinish{batch, request};
    if (item != nullptr && defer->Queue(&RunDeferredFinish, item)) return result;
    delete item;
  }
  FinishWithHost(batch, request);
  return result;
}

}  // namespace tarnwick::cache
