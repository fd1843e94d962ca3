// A block cache without a server: one provider on a channel client that
// never starts, for tests of blocks, lists, buffers and eviction.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cache/block_cache.h"
#include "cache/data_provider.h"
#include "cache/fetch_batch.h"
#include "channel/tcp_client.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "support/script_server.h"
#include "support/test_log.h"

namespace tarnwick::test {

using cache::CacheBlock;
using cache::CDataProvider;
inline constexpr uint32_t kBlockBytes = cache::kBlockSize;

// The channel client's sink: it only lends buffers of the cache.
class NoFactory final : public IFactory {
 public:
  void OnReply(void*, void*) override {}
  void* AllocBlockBuffer() override { return nullptr; }
  void FreeBlockBuffer(void*) override {}
  void OnDatagram(const SocketAddress*, const void*, std::size_t) override {}
};

class NoRegistry final : public cache::ProviderRegistry {
 public:
  bool RemoveProvider(cache::CDataProvider*) override { return false; }
};

inline cache::CacheTimings ShortTimings() {
  cache::CacheTimings timings;
  timings.block_wait_ms = 1;
  timings.buffer_retry_ms = 1;
  return timings;
}

class BlockCacheTest : public ::testing::Test {
 protected:
  BlockCacheTest()
      : client_(&sink_, LoopbackAddress(ClosedLoopbackPort()), 0, 2, TestOptions()),
        cache_(nullptr, aging_, ShortTimings()) {
    cache_.Attach(&client_, &registry_);
    cache_.Configure(1000, cache::kInitialRecordDepthLimit, {});
    DiskDescriptor descriptor = {};
    descriptor.length = kReadParamsLength;
    descriptor.disk_size = 10 * kBlockBytes;
    descriptor.disk_key[0] = 0x42;
    provider_ = CDataProvider::Create(&cache_, &descriptor);
  }
  ~BlockCacheTest() override {
    // The registration's user and the map's reference: the index empties and
    // the provider goes with its last block.
    provider_->CloseIndex();
    provider_->Release();
  }

  // A pending block at `offset`, in the index, held by the returned batch.
  cache::FetchBatch* PendingBlock(int64_t offset, CacheBlock** block) {
    cache::FetchBatch* batch = cache::FetchBatch::Allocate(1, kFetchOriginDemand);
    EXPECT_EQ(provider_->LookupBlocks(batch, offset, 1, cache::kOriginDemand), kStatusSuccess);
    *block = batch->blocks()[0];
    return batch;
  }
  static void FreeBatch(cache::FetchBatch* batch) {
    batch->DropBlocks();
    cache::FetchBatch::Free(batch);
  }

  NoFactory sink_;
  NoRegistry registry_;
  channel::tcp_client client_;
  platform::Event aging_{platform::EventReset::kAuto};
  cache::BlockCache cache_;
  CDataProvider* provider_ = nullptr;
};

inline std::string Bytes(char fill, size_t length = kBlockBytes) { return std::string(length, fill); }

inline std::string BlockData(CacheBlock* block, size_t length) {
  return std::string(reinterpret_cast<const char*>(block->data.load()), length);
}

// Marks `block` as last used `ms` ago by the tick count, relative to now and
// never as tick 0: on a machine up for less than `ms` the value wraps below
// zero, and the sweep's lastUse + age wraps back to the tick it was set at.
inline void LastUsedAgo(CacheBlock* block, uint64_t ms) {
  block->lastUse = platform::TickCount64() - ms;
}

// Blocks listed in offset order 0, 1, 2, ... (oldest first).
inline std::vector<CacheBlock*> ListedBlocks(CDataProvider* provider, cache::BlockCache& cache, int n) {
  std::vector<CacheBlock*> blocks;
  const std::string bytes = Bytes('x', 16);
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(provider->StoreBlock(int64_t{i} * kBlockBytes, bytes.data(), 16), kStatusSuccess);
    blocks.push_back(provider->FindBlock(int64_t{i} * kBlockBytes));
    cache::DropBlockRef(blocks.back());  // the index still holds it
  }
  EXPECT_EQ(cache.lru().size(), static_cast<size_t>(n));
  return blocks;
}

}  // namespace tarnwick::test
