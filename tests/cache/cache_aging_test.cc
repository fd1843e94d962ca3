// Eviction and the idle sweep of the aging thread, on a cache without a
// server: blocks stored by StoreBlock are listed, each with its own buffer.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "cache/block_cache_fixture.h"
#include "cache/cache_aging.h"
#include "support/eventually.h"

namespace tarnwick::test {
namespace {

struct BatchCase {
  uint32_t capacity;
  uint32_t batch;
};

class EvictionBatchTest : public ::testing::TestWithParam<BatchCase> {};

TEST_P(EvictionBatchTest, IsAHundredAndTwentyEighthOfTheCapacityAndAtLeastTwenty) {
  EXPECT_EQ(cache::EvictionBatchSize(GetParam().capacity), GetParam().batch);
}

INSTANTIATE_TEST_SUITE_P(Capacities, EvictionBatchTest,
                         ::testing::Values(BatchCase{8192, 64}, BatchCase{40 * 8192, 2560},
                                           BatchCase{0, 20}, BatchCase{20 * 128 - 1, 20},
                                           BatchCase{21 * 128, 21}));

class CacheAgingTest : public BlockCacheTest {
 protected:
  ~CacheAgingTest() override {
    for (uint8_t* buffer : spare_) cache_.FreeBlockBuffer(buffer);
  }
  // Takes fresh buffers until `held` are held.
  void HoldBuffers(int32_t held) {
    while (cache_.held_buffers() < held) spare_.push_back(cache_.AllocBlockBuffer());
  }
  // Runs the aging thread until the test ends.
  void StartAging() {
    aging_thread_ = std::thread([this] { cache::RunCacheAging(cache_, [this] { return done_.load(); }); });
  }
  void StopAging() {
    done_ = true;
    aging_.Set();
    aging_thread_.join();
  }

  std::vector<uint8_t*> spare_;
  std::atomic<bool> done_{false};
  std::thread aging_thread_;
};

TEST_F(CacheAgingTest, TheSweepRunsAboveTwoHundredFiftySixHeldBuffers) {
  std::vector<CacheBlock*> blocks = ListedBlocks(provider_, cache_, 4);
  // Oldest first: two idle ones, one idle but touched since, one young.
  for (int i = 0; i < 3; ++i) LastUsedAgo(blocks[i], cache_.timings().idle_age_ms);
  cache_.lru().TouchBlocks(&blocks[2], 1);
  std::vector<CacheBlock*> taken;

  HoldBuffers(cache::kSweepHeldBuffers);
  EXPECT_EQ(cache::SweepIdleBlocks(cache_, &taken), 0u);
  EXPECT_EQ(cache_.lru().size(), 4u);

  HoldBuffers(cache::kSweepHeldBuffers + 1);
  EXPECT_EQ(cache::SweepIdleBlocks(cache_, &taken), 2u);
  EXPECT_EQ(provider_->index_size(), 2u);
  EXPECT_TRUE(cache_.lru().Contains(blocks[2]));
  EXPECT_TRUE(cache_.lru().Contains(blocks[3]));
}

TEST_F(CacheAgingTest, AnEvictedBlockStaysValidForAReaderThatHoldsIt) {
  ListedBlocks(provider_, cache_, 1);
  CacheBlock* held = provider_->FindBlock(0);
  cache_.Configure(0, cache::kInitialRecordDepthLimit, {});
  std::vector<CacheBlock*> taken;
  EXPECT_EQ(cache::EvictToCapacity(cache_, 20, &taken), 1u);
  EXPECT_EQ(provider_->FindBlock(0), nullptr);
  EXPECT_EQ(held->state.load(), 16);
  EXPECT_EQ(BlockData(held, 16), Bytes('x', 16));
  cache::DropBlockRef(held);
  // Nothing listed: a wake-up takes nothing.
  EXPECT_EQ(cache::EvictToCapacity(cache_, 20, &taken), 0u);
}

TEST_F(CacheAgingTest, EvictionForgetsInterleavedBlocksOfTwoDisksAndTheLastOneGoesWithThem) {
  DiskDescriptor descriptor = {};
  descriptor.length = kReadParamsLength;
  descriptor.disk_size = 10 * kBlockBytes;
  descriptor.disk_key[0] = 0x43;
  CDataProvider* other = CDataProvider::Create(&cache_, &descriptor);
  const std::string bytes = Bytes('w', 16);
  // Listed oldest first: ours, the other's, ours, the other's, ...
  for (int64_t i = 0; i < 6; ++i) {
    CDataProvider* owner = i % 2 == 0 ? provider_ : other;
    ASSERT_EQ(owner->StoreBlock(i / 2 * kBlockBytes, bytes.data(), 16), kStatusSuccess);
  }
  // Only its blocks keep the other disk now; the last of them ends it.
  other->Release();
  cache_.Configure(0, cache::kInitialRecordDepthLimit, {});
  std::vector<CacheBlock*> taken;
  EXPECT_EQ(cache::EvictToCapacity(cache_, 4, &taken), 6u);
  EXPECT_EQ(provider_->index_size(), 0u);
  EXPECT_EQ(cache_.lru().size(), 0u);
  EXPECT_EQ(int64_t{cache_.held_buffers()} - cache_.block_pool().kept(), 0);
}

TEST_F(CacheAgingTest, AFreshBufferAboveTheCapacityWakesTheThreadWhichEvictsABatch) {
  cache_.Configure(30, cache::kInitialRecordDepthLimit, {});
  StartAging();
  // Thirty buffers fit; the thirty-first is one too many.
  ListedBlocks(provider_, cache_, 30);
  EXPECT_EQ(cache_.lru().size(), 30u);
  const std::string bytes = Bytes('y', 16);
  ASSERT_EQ(provider_->StoreBlock(30 * int64_t{kBlockBytes}, bytes.data(), 16), kStatusSuccess);
  // A batch of 20 from the oldest end, whatever their age.
  EXPECT_TRUE(Eventually([&] { return cache_.lru().size() == 11u; }));
  EXPECT_EQ(provider_->FindBlock(0), nullptr);
  StopAging();
}

TEST_F(CacheAgingTest, PushedBlocksStayWithinTheCapacity) {
  cache_.Configure(64, cache::kInitialRecordDepthLimit, {});
  StartAging();
  const uint32_t batch = cache::EvictionBatchSize(64);
  const std::string bytes = Bytes('z', 512);
  for (int64_t i = 0; i < 6000; ++i) {
    ASSERT_EQ(provider_->StoreBlock(i * kBlockBytes, bytes.data(), 512), kStatusSuccess);
  }
  // Once the thread has caught up: the capacity, a batch, and what the pool
  // keeps (blocks taken from it again wake nobody until it runs dry).
  const int32_t bound = static_cast<int32_t>(64 + batch + cache::kBlockPoolDepth);
  EXPECT_TRUE(Eventually([&] { return cache_.held_buffers() <= bound; }))
      << cache_.held_buffers() << " held";
  EXPECT_LE(cache_.lru().size(), static_cast<size_t>(bound));
  StopAging();
}

}  // namespace
}  // namespace tarnwick::test
