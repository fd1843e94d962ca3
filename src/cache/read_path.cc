// The read path: a host read served from cached blocks, with one server
// fetch per missing block.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "cache/block_fetched.h"
#include "cache/data_provider.h"
#include "cache/delayed_promotions.h"
#include "cache/promotion_delay.h"
#include "channel/tcp_client.h"

namespace tarnwick::cache {

namespace {

void CompleteHost(BlockCache& cache, HostReadRequest* request, Status status, uint32_t length,
                  const void* data) {
  StatusBlock block{status, length};
  cache.host()->Complete(request, &block, data);
}

// The part of block `i` of `count` that a read of `length` bytes starting
// `first_skip` bytes into the first block needs: [begin, begin + size).
struct Segment {
  uint32_t begin;
  uint32_t size;
};
Segment SegmentOf(uint32_t i, uint32_t first_skip, uint64_t length) {
  const uint64_t start = i == 0 ? 0 : uint64_t{kBlockSize} * i - first_skip;
  const uint32_t begin = i == 0 ? first_skip : 0;
  const uint64_t left = length - start;
  return Segment{begin, static_cast<uint32_t>(std::min<uint64_t>(kBlockSize - begin, left))};
}

// A ready block's state is its number of valid bytes: a read that needs more
// than the server (or a peer) sent fails rather than get stale bytes.
bool Covers(int32_t state, const Segment& segment) {
  return uint64_t{segment.begin} + segment.size <= static_cast<uint32_t>(state);
}

}  // namespace

Status CDataProvider::Read(HostReadRequest* request, const ReadParams* params) {
  const uint32_t length = params->read_length;
  if (length >= kDirectReadBytes) {
    const Status submitted = cache_->client().Submit(
        &request->header, reinterpret_cast<const uint8_t*>(params), nullptr);
    return submitted < 0 ? submitted : kStatusPending;
  }

  const uint64_t offset = params->offset;
  const int64_t limit = static_cast<int64_t>(request->disk_size);
  // The host's record repeats the range, and the cache completes from it; a
  // range past the disk's end has no server bytes to deliver.
  if (request->read_length != length || request->read_offset != offset) {
    return kStatusInvalidParameter;
  }
  if (offset + length > static_cast<uint64_t>(limit) || offset + length < offset) {
    return kStatusEndOfFile;
  }

  const uint32_t count =
      static_cast<uint32_t>(((offset & kBlockOffsetMask) + uint64_t{length} + kBlockOffsetMask) >>
                            kBlockShift);
  const int64_t first = static_cast<int64_t>(offset & ~kBlockOffsetMask);
  const bool class254 = request->request_class == kRequestClass254;

  FetchBatch* batch = FetchBatch::Allocate(
      count, class254 ? kFetchOriginDemandClass254 : kFetchOriginDemand);
  if (batch == nullptr) return kHresultOutOfMemory;
  batch->host_request.store(request, std::memory_order_relaxed);
  batch->limit = limit;

  const Status looked_up =
      LookupBlocks(batch, first, count, class254 ? kOriginDemand254 : kOriginDemand);
  if (looked_up < 0) {
    // Blocks created so far are in both lists, each with two references.
    batch->DropBlocks();
    for (uint32_t i = 0; i < batch->new_count; ++i) DropBlockRef(batch->new_blocks()[i]);
    FetchBatch::Free(batch);
    return looked_up;
  }

  uint32_t read_ahead = 0;
  if (!class254) {
    Promote(batch, reinterpret_cast<const uint8_t*>(params));
    if ((params->flags & kReadFlagNoReadAhead) == 0) read_ahead = count;
  }

  if (batch->new_count == 0) {
    const Status completed = CompleteRead(request, batch->blocks(), batch->block_count);
    if (completed >= 0) cache_->lru().TouchBlocks(batch->blocks(), batch->block_count);
    batch->DropBlocks();
    FetchBatch::Free(batch);
    if (completed < 0) return kStatusPending;
  } else {
    SendFetches(batch, reinterpret_cast<const uint8_t*>(params));
    // The batch may be gone now: its last fetch completes the host.
  }

  const ReadAheadConfig& config = cache_->read_ahead();
  if (config.multiple != 0 && read_ahead != 0) {
    uint32_t blocks = read_ahead * config.multiple;
    if (blocks < config.min_segment) {
      blocks = config.min_segment;
    } else if (blocks > config.max_segment) {
      blocks = config.max_segment;
    }
    ReadAhead(first + int64_t{read_ahead} * kBlockSize, blocks);
  }
  return kStatusPending;
}

Status CDataProvider::ReadAhead(int64_t start, uint32_t count) {
  const int64_t limit = static_cast<int64_t>(disk_size());
  if (start >= limit) return kStatusEndOfFile;
  const int64_t end_of_last = (limit + kBlockOffsetMask) & ~static_cast<int64_t>(kBlockOffsetMask);
  if (start + int64_t{count} * kBlockSize > end_of_last) {
    count = static_cast<uint32_t>((limit - start + kBlockOffsetMask) >> kBlockShift);
  }
  FetchBatch* batch = FetchBatch::Allocate(count, kFetchOriginReadAhead);
  if (batch == nullptr) return kHresultOutOfMemory;
  const Status looked_up = LookupBlocks(batch, start, count, kOriginReadAhead);
  if (looked_up < 0) {
    batch->DropBlocks();
    for (uint32_t i = 0; i < batch->new_count; ++i) DropBlockRef(batch->new_blocks()[i]);
    FetchBatch::Free(batch);
    return looked_up;
  }
  if (batch->new_count == 0) {
    FetchBatch::Free(batch);
    return kStatusSuccess;
  }
  batch->limit = limit;
  SendFetches(batch, descriptor_bytes());
  return kStatusPending;
}

Status CDataProvider::LookupBlocks(FetchBatch* batch, int64_t first, uint32_t count,
                                   uint16_t mode) {
  const bool keep_hits = mode != kOriginReadAhead;
  const uint32_t before = batch->block_count;
  // A run that is all cached (every hit) needs no exclusive lock: each block
  // is found under this thread's reader slot of the index.
  uint32_t found = 0;
  for (; found < count; ++found) {
    CacheBlock* hit = index_.Find(first + int64_t{found} * kBlockSize, keep_hits);
    if (hit == nullptr) break;
    if (keep_hits) batch->AddBlock(hit);
  }
  if (found == count) return kStatusSuccess;
  // Something is missing: the whole run again, under the write lock, so that
  // no one else creates a block for an offset between our look and our entry.
  for (uint32_t i = before; i < batch->block_count; ++i) DropBlockRef(batch->blocks()[i]);
  batch->block_count = before;

  BlockIndex::WriteLock lock(index_);
  for (uint32_t i = 0; i < count; ++i) {
    const int64_t offset = first + int64_t{i} * kBlockSize;
    if (CacheBlock* hit = lock.Find(offset)) {
      if (keep_hits) {
        AddBlockRef(hit);
        batch->AddBlock(hit);
      }
      continue;
    }
    CacheBlock* created = cache_->CreateBlock(this, offset, mode);
    // Blocks created so far are in both lists and not in the index.
    if (created == nullptr) return kStatusInsufficientResources;
    batch->AddNewBlock(created);
    batch->AddBlock(created);
  }
  for (uint32_t i = 0; i < batch->new_count; ++i) {
    CacheBlock* block = batch->new_blocks()[i];
    lock.Insert(block->offset, block);
    block->indexed.store(true);
  }
  batch->SortNewBlocks();
  return kStatusSuccess;
}

void CDataProvider::SendFetches(FetchBatch* batch, const uint8_t* parameter_template) {
  SendFetchesFor(batch, batch->new_blocks(), batch->new_count, parameter_template);
}

void CDataProvider::SendFetchesFor(FetchBatch* batch, CacheBlock* const* list, uint32_t count,
                                   const uint8_t* parameter_template) {
  // The template is as long as its first byte says (the channel client sends
  // that many bytes); the copy has room for the fields set per fetch.
  alignas(8) uint8_t bytes[256] = {};
  std::memcpy(bytes, parameter_template, parameter_template[0]);
  ReadParams params;
  std::memcpy(&params, bytes, sizeof params);
  batch->provider = this;
  AddUser();
  const int64_t limit = batch->limit;
  batch->sent_us = SteadyMicros();
  const bool first_fetch = batch->promotion == 0;
  batch->pending.store(static_cast<int32_t>(count), std::memory_order_release);
  channel::tcp_client& client = cache_->client();
  for (uint32_t k = 0; k < count; ++k) {
    // Once every fetch is out, the last reply finishes and frees the batch:
    // nothing of it is read after the last Submit.
    CacheBlock* block = list[k];
    BlockFetch* fetch = &batch->fetches()[k];
    params.offset = static_cast<uint64_t>(block->offset);
    params.read_length = block->offset + int64_t{kBlockSize} > limit
                             ? static_cast<uint32_t>(limit - block->offset)
                             : kBlockSize;
    std::memcpy(bytes + offsetof(ReadParams, read_length), &params.read_length,
                sizeof params.read_length);
    std::memcpy(bytes + offsetof(ReadParams, offset), &params.offset, sizeof params.offset);
    std::memcpy(&fetch->header, batch->fetch_header, sizeof batch->fetch_header);
    fetch->header.size = 0;
    fetch->limit = static_cast<uint64_t>(limit);
    fetch->batch = batch;
    fetch->block = block;
    if (first_fetch) block->fetch_sent_us.store(batch->sent_us, std::memory_order_relaxed);
    const Status submitted =
        client.Submit(&fetch->header, bytes, nullptr);
    if (submitted < 0) {
      // Completed as a failed fetch, so that the batch still finishes.
      StatusBlock failed{submitted, 0};
      OnBlockFetched(batch, fetch, &failed, nullptr);
    }
  }
}

void CDataProvider::Promote(const FetchBatch* batch, const uint8_t* params) {
  PromotionDelay& delay = cache_->promotion_delay();
  const bool enabled = delay.rule().enabled;
  const int64_t wait_us = enabled ? delay.Delay() : 0;
  const int64_t now = SteadyMicros();
  FetchBatch* promotion = nullptr;
  // Blocks whose read-ahead fetch is younger than the delay, with the time
  // each may be promoted from.
  CacheBlock* later[kMaxReadBlocks];
  int64_t due[kMaxReadBlocks];
  uint32_t later_count = 0;
  for (uint32_t i = 0; i < batch->block_count; ++i) {
    CacheBlock* block = batch->blocks()[i];
    if (block->origin.load(std::memory_order_relaxed) <= kOriginDemand) continue;
    // One reader promotes a block; the others find origin 1.
    if (block->origin.exchange(kOriginDemand, std::memory_order_relaxed) <= kOriginDemand) {
      continue;
    }
    if (!enabled) continue;
    if (block->state.load(std::memory_order_acquire) != kBlockPending) continue;
    // A block whose fetch is about to go out (its batch is still sending)
    // counts as sent just now.
    int64_t sent = block->fetch_sent_us.load(std::memory_order_relaxed);
    if (sent == 0) sent = now;
    if (now - sent < wait_us && later_count < kMaxReadBlocks) {
      AddBlockRef(block);
      later[later_count] = block;
      due[later_count] = sent + wait_us;
      ++later_count;
      continue;
    }
    if (promotion == nullptr) {
      promotion = FetchBatch::Allocate(batch->block_count, kFetchOriginDemand);
      if (promotion == nullptr) continue;  // the read goes on without it
    }
    AddBlockRef(block);
    promotion->AddBlock(block);
  }
  if (later_count != 0) {
    DelayedPromotions* delayed = cache_->delayed_promotions();
    if (delayed == nullptr) {
      for (uint32_t i = 0; i < later_count; ++i) DropBlockRef(later[i]);
    } else {
      // Refused only at teardown, when no fetch goes out any more.
      delayed->Schedule(later, due, later_count, params);
    }
  }
  if (promotion != nullptr) SendPromotion(promotion, params);
}

void CDataProvider::PromoteBlocks(CacheBlock* const* blocks, uint32_t count,
                                  const uint8_t* params) {
  FetchBatch* promotion = FetchBatch::Allocate(count, kFetchOriginDemand);
  for (uint32_t i = 0; i < count; ++i) {
    CacheBlock* block = blocks[i];
    if (promotion != nullptr && block->state.load(std::memory_order_acquire) == kBlockPending) {
      promotion->AddBlock(block);  // the caller's reference goes with it
    } else {
      DropBlockRef(block);
    }
  }
  if (promotion == nullptr) return;
  if (promotion->block_count == 0) {
    FetchBatch::Free(promotion);
    return;
  }
  SendPromotion(promotion, params);
}

void CDataProvider::SendPromotion(FetchBatch* promotion, const uint8_t* params) {
  promotion->promotion = kPromotionBatch;
  promotion->limit = static_cast<int64_t>(disk_size());
  // Its blocks are fetched, but none is new: their own batches list them.
  SendFetchesFor(promotion, promotion->blocks(), promotion->block_count, params);
}

Status CDataProvider::CompleteRead(HostReadRequest* request, CacheBlock* const* blocks,
                                   uint32_t count) {
  if ((request->header.flags & kRequestFlagNoData) != 0) {
    CompleteHost(*cache_, request, kStatusSuccess, 0, nullptr);
    return kStatusPending;
  }
  const uint32_t length = request->read_length;
  const uint32_t skip = static_cast<uint32_t>(request->read_offset & kBlockOffsetMask);

  if (count == 1) {
    const Status state = cache_->WaitBlock(blocks[0]);
    Status failure = state;
    if (state >= 0 && !Covers(state, SegmentOf(0, skip, length))) failure = kStatusEndOfFile;
    if (failure < 0) {
      CompleteHost(*cache_, request, failure, 0, nullptr);
      return failure;
    }
    const uint8_t* data = blocks[0]->data.load(std::memory_order_acquire);
    CompleteHost(*cache_, request, kStatusSuccess, length, data == nullptr ? nullptr : data + skip);
    return kStatusPending;
  }

  platform::Heap heap = cache_->client().heap();
  auto* buffer = static_cast<uint8_t*>(heap.Allocate(length));
  if (buffer == nullptr) {
    CompleteHost(*cache_, request, kStatusNoMemory, 0, nullptr);
    return kStatusNoMemory;
  }
  Status failure = kStatusSuccess;
  uint8_t* out = buffer;
  for (uint32_t i = 0; i < count; ++i) {
    const Status state = cache_->WaitBlock(blocks[i]);
    if (state < 0) {
      failure = state;
      break;
    }
    const Segment segment = SegmentOf(i, skip, length);
    if (!Covers(state, segment)) {
      failure = kStatusEndOfFile;
      break;
    }
    std::memcpy(out, blocks[i]->data.load(std::memory_order_acquire) + segment.begin,
                segment.size);
    out += segment.size;
  }
  if (failure < 0) {
    CompleteHost(*cache_, request, failure, 0, nullptr);
  } else {
    CompleteHost(*cache_, request, kStatusSuccess, length, buffer);
  }
  heap.Free(buffer);
  return failure;
}

}  // namespace tarnwick::cache
