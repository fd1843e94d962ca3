// The cache's blocks without a server: StoreBlock, FillBlock, WaitBlock, the
// LRU list, the record free list and the block buffers, on a provider whose
// channel client never starts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cache/block_cache_fixture.h"

namespace tarnwick::test {
namespace {

using cache::CacheBlock;

// With no pending block at the offset, StoreBlock makes one itself, and the block it leaves behind
// is both indexed and listed.
TEST_F(BlockCacheTest, StoreBlockForAMissingOffsetCreatesAListedReadyBlock) {
  const std::string pushed = Bytes('p');
  ASSERT_EQ(provider_->StoreBlock(3 * kBlockBytes, pushed.data(), kBlockBytes), kStatusSuccess);
  CacheBlock* block = provider_->FindBlock(3 * kBlockBytes);
  ASSERT_NE(block, nullptr);
  // A ready block's state is its count of valid bytes, so a full block reads kBlockBytes here.
  EXPECT_EQ(block->state.load(), static_cast<int32_t>(kBlockBytes));
  EXPECT_EQ(block->origin.load(), cache::kOriginStored);
  EXPECT_EQ(BlockData(block, kBlockBytes), pushed);
  EXPECT_TRUE(cache_.lru().Contains(block));
  // Index, list and this look-up.
  EXPECT_EQ(block->refs.load(), 3);
  // Only the look-up's reference is ours to drop; those of the index and the list go when the
  // fixture closes the index.
  cache::DropBlockRef(block);
}

// The batch keeps its reference until FreeBatch, so the block can still be inspected after the
// waiter has finished.
TEST_F(BlockCacheTest, StoreBlockFillsAPendingBlockAndWakesItsWaiters) {
  CacheBlock* block = nullptr;
  cache::FetchBatch* batch = PendingBlock(2 * kBlockBytes, &block);
  std::atomic<Status> waited{kStatusPending};
  std::thread waiter([&] { waited = cache_.WaitBlock(block); });
  const std::string pushed = Bytes('q', 1000);
  EXPECT_EQ(provider_->StoreBlock(2 * kBlockBytes, pushed.data(), 1000), kStatusSuccess);
  waiter.join();
  // WaitBlock reports success as the number of valid bytes, here the 1000 stored, not as
  // kStatusSuccess.
  EXPECT_EQ(waited.load(), 1000);
  EXPECT_EQ(BlockData(block, 1000), pushed);
  // Its own batch lists it, not the store.
  EXPECT_FALSE(cache_.lru().Contains(block));
  // A second store finds it ready and changes nothing.
  const std::string other = Bytes('r', 1000);
  EXPECT_EQ(provider_->StoreBlock(2 * kBlockBytes, other.data(), 1000), kStatusBlockNotPending);
  EXPECT_EQ(BlockData(block, 1000), pushed);
  FreeBatch(batch);
}

// One byte too many is enough for a refusal, and the refused store leaves no entry in the index.
TEST_F(BlockCacheTest, StoreBlockRefusesMoreThanABlock) {
  const std::string big = Bytes('b', kBlockBytes + 1);
  EXPECT_EQ(provider_->StoreBlock(0, big.data(), kBlockBytes + 1), kStatusInvalidParameter);
  EXPECT_EQ(provider_->index_size(), 0u);
}

// FillBlock takes over the buffer it is given, whether or not the block keeps it. The different
// fill bytes and lengths would show if the second call had replaced anything.
TEST_F(BlockCacheTest, ASecondFillGivesItsBufferBackAndKeepsTheFirst) {
  CacheBlock* block = nullptr;
  cache::FetchBatch* batch = PendingBlock(0, &block);
  uint8_t* first = cache_.AllocBlockBuffer();
  uint8_t* second = cache_.AllocBlockBuffer();
  std::memset(first, 'a', kBlockBytes);
  std::memset(second, 'b', kBlockBytes);
  cache_.FillBlock(block, first, kBlockBytes);
  cache_.FillBlock(block, second, 100);
  EXPECT_EQ(block->data.load(), first);
  EXPECT_EQ(block->state.load(), static_cast<int32_t>(kBlockBytes));
  // The pool keeps what comes back and hands it out next.
  EXPECT_EQ(cache_.AllocBlockBuffer(), second);
  // The check above took this buffer out of the pool again, so it has to go back. The first one
  // belongs to the block.
  cache_.FreeBlockBuffer(second);
  FreeBatch(batch);
}

// A timeout leaves the block pending, so FailBlock can still settle it, and later waits return the
// status it was failed with.
TEST_F(BlockCacheTest, WaitingForABlockThatNeverCompletesGivesUp) {
  CacheBlock* block = nullptr;
  cache::FetchBatch* batch = PendingBlock(0, &block);
  EXPECT_EQ(cache_.WaitBlock(block), kStatusBlockWaitTimeout);
  cache_.FailBlock(block, kStatusCancelled);
  EXPECT_EQ(cache_.WaitBlock(block), kStatusCancelled);
  FreeBatch(batch);
}

TEST_F(BlockCacheTest, TouchedBlocksMoveToTheNewestEndAndTakeOldestTakesFromTheBack) {
  std::vector<CacheBlock*> blocks = ListedBlocks(provider_, cache_, 4);
  LastUsedAgo(blocks[0], cache_.timings().idle_age_ms);
  const uint64_t before = platform::TickCount64();
  cache_.lru().TouchBlocks(&blocks[0], 1);
  EXPECT_GE(blocks[0]->lastUse.load(), before);

  std::vector<CacheBlock*> taken;
  ASSERT_EQ(cache_.lru().TakeOldest(&taken, 2, 0), 2u);
  EXPECT_EQ(taken, (std::vector<CacheBlock*>{blocks[1], blocks[2]}));
  EXPECT_EQ(cache_.lru().size(), 2u);
  for (CacheBlock* block : taken) {
    EXPECT_FALSE(block->listed());
    cache::DropBlockRef(block);  // the list's reference passed to us
  }
}

TEST_F(BlockCacheTest, ABatchPassesOverEachUsedBlockOnceAndStillTakesItsCount) {
  std::vector<CacheBlock*> blocks = ListedBlocks(provider_, cache_, 4);
  // All used: each goes round once, unmarked, and the batch then takes the
  // oldest as if none had been.
  cache_.lru().TouchBlocks(blocks.data(), blocks.size());
  std::vector<CacheBlock*> taken;
  ASSERT_EQ(cache_.lru().TakeOldest(&taken, 2, 0), 2u);
  EXPECT_EQ(taken, (std::vector<CacheBlock*>{blocks[0], blocks[1]}));
  // Used again since: passed over again, ahead of the untouched one.
  cache_.lru().TouchBlocks(&blocks[2], 1);
  ASSERT_EQ(cache_.lru().TakeOldest(&taken, 1, 0), 1u);
  EXPECT_EQ(taken.back(), blocks[3]);
  EXPECT_TRUE(cache_.lru().Contains(blocks[2]));
  for (CacheBlock* block : taken) cache::DropBlockRef(block);
}

TEST_F(BlockCacheTest, TheIdleSweepTakesAnIdleBlockBehindAYoungOne) {
  std::vector<CacheBlock*> blocks = ListedBlocks(provider_, cache_, 3);
  const uint64_t age = cache_.timings().idle_age_ms;
  for (CacheBlock* block : blocks) LastUsedAgo(block, age);
  // The oldest was used just now, which leaves it where it is in the list.
  cache_.lru().TouchBlocks(&blocks[0], 1);
  std::vector<CacheBlock*> taken;
  EXPECT_EQ(cache_.lru().TakeOldest(&taken, 0, age), 2u);
  EXPECT_EQ(taken, (std::vector<CacheBlock*>{blocks[1], blocks[2]}));
  for (CacheBlock* block : taken) cache::DropBlockRef(block);
  EXPECT_TRUE(cache_.lru().Contains(blocks[0]));
}

TEST_F(BlockCacheTest, TheIdleSweepTakesOnlyBlocksUnusedForTheWholeAge) {
  std::vector<CacheBlock*> blocks = ListedBlocks(provider_, cache_, 3);
  // Oldest first: two unused for the whole age, then one just listed.
  const uint64_t age = cache_.timings().idle_age_ms;
  LastUsedAgo(blocks[0], age + 1);
  LastUsedAgo(blocks[1], age);
  std::vector<CacheBlock*> taken;
  EXPECT_EQ(cache_.lru().TakeOldest(&taken, 0, age), 2u);
  EXPECT_EQ(taken, (std::vector<CacheBlock*>{blocks[0], blocks[1]}));
  for (CacheBlock* block : taken) cache::DropBlockRef(block);
  EXPECT_TRUE(cache_.lru().Contains(blocks[2]));
}

// CloseIndex gives up one user and returns how many remain; the index empties and its blocks leave
// the list only at zero. The extra user makes two, so the first call returns 1 and changes nothing
// in the list.
TEST_F(BlockCacheTest, ClosingTheIndexUnlistsItsBlocks) {
  ListedBlocks(provider_, cache_, 3);
  provider_->AddUser();
  EXPECT_EQ(provider_->CloseIndex(), 1);  // a batch still uses it
  EXPECT_EQ(cache_.lru().size(), 3u);
  EXPECT_EQ(provider_->CloseIndex(), 0);
  EXPECT_EQ(cache_.lru().size(), 0u);
  EXPECT_EQ(provider_->index_size(), 0u);
  // The fixture's destructor closes the index once more and needs a user to give up.
  provider_->AddUser();  // the fixture's own CloseIndex
}

// Creates and releases `blocks` records under a depth of `limit`; `kept` is the smaller of the
// two.
struct DepthCase {
  uint16_t limit;
  int blocks;
  uint16_t kept;
};

// The parameter comes through WithParamInterface because the fixture already derives from
// testing::Test, which TestWithParam would bring in a second time.
class RecordDepthTest : public BlockCacheTest, public ::testing::WithParamInterface<DepthCase> {};

TEST_P(RecordDepthTest, TheFreeListKeepsRecordsUpToItsLimit) {
  cache_.Configure(1000, GetParam().limit, {});
  std::vector<CacheBlock*> blocks;
  // All records must be out at once: releasing each in this loop could let the next CreateBlock
  // reuse it, and the limit would never be reached.
  for (int i = 0; i < GetParam().blocks; ++i) {
    blocks.push_back(cache_.CreateBlock(provider_, int64_t{i} * kBlockBytes, cache::kOriginDemand));
    ASSERT_NE(blocks.back(), nullptr);
  }
  for (CacheBlock* block : blocks) cache_.ReleaseBlock(block);
  EXPECT_EQ(cache_.free_records(), GetParam().kept);
}

// The first two cases overrun the limit, 150 against 100 and 400 against 300; in the third, all 50
// fit under 300.
INSTANTIATE_TEST_SUITE_P(Limits, RecordDepthTest,
                         ::testing::Values(DepthCase{100, 150, 100}, DepthCase{300, 400, 300},
                                           DepthCase{300, 50, 50}));

TEST_F(BlockCacheTest, FreshBuffersAboveTheCapacityWakeTheAgingThread) {
  cache_.Configure(2, cache::kInitialRecordDepthLimit, {});
  std::vector<uint8_t*> buffers;
  for (int i = 0; i < 2; ++i) buffers.push_back(cache_.AllocBlockBuffer());
  EXPECT_EQ(aging_.Wait(0), platform::WaitResult::kTimeout);
  buffers.push_back(cache_.AllocBlockBuffer());
  EXPECT_EQ(cache_.held_buffers(), 3);
  EXPECT_EQ(aging_.Wait(0), platform::WaitResult::kSignaled);
  // Kept by the pool, they still count as held.
  for (uint8_t* buffer : buffers) cache_.FreeBlockBuffer(buffer);
  EXPECT_EQ(cache_.held_buffers(), 3);
  // A buffer taken from the pool's free list is not fresh.
  cache_.FreeBlockBuffer(cache_.AllocBlockBuffer());
  EXPECT_EQ(aging_.Wait(0), platform::WaitResult::kTimeout);
}

#if !defined(_WIN32) && !defined(__SANITIZE_THREAD__)
TEST_F(BlockCacheTest, ACorruptListEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<CacheBlock*> blocks = ListedBlocks(provider_, cache_, 2);
  EXPECT_DEATH(
      {
        blocks[0]->prev = blocks[0];  // its neighbour no longer points back
        std::vector<CacheBlock*> taken;
        cache_.lru().TakeOldest(&taken, 1, 0);  // unlinks the oldest, blocks[0]
      },
      "");
}
#endif

}  // namespace
}  // namespace tarnwick::test
