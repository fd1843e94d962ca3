// The hit path against everything else that changes the index and the LRU
// list at once, without a server: readers look blocks up as the read path
// does (a miss is filled and listed as a finished fetch would), while other
// threads evict, sweep, grow and shrink the index, and close it. Every block
// a reader holds keeps its own bytes, and the cache ends with every block and
// buffer given back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "cache/block_cache_fixture.h"
#include "cache/cache_aging.h"

namespace tarnwick::test {
namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define TW_HIT_STRESS_SLOW 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define TW_HIT_STRESS_SLOW 1
#endif
#endif

#if defined(TW_HIT_STRESS_SLOW) || defined(_WIN32)
constexpr int kReadsPerThread = 1500;
#else
constexpr int kReadsPerThread = 20000;
#endif
constexpr int kReaders = 8;
// Only a guard against a hang: the loops normally end long before.
constexpr std::chrono::seconds kTimeLimit(120);

using Clock = std::chrono::steady_clock;

// The byte every position of block `n` holds.
uint8_t Fill(int64_t n) { return static_cast<uint8_t>(n * 37 + 11); }

class CacheHitStressTest : public BlockCacheTest {
 protected:
  CacheHitStressTest() : deadline_(Clock::now() + kTimeLimit) {}

  bool TimeLeft() const { return Clock::now() < deadline_; }

  // One read of block `n` as the read path makes it. A hit is read where it
  // is; a miss gets a buffer of the block's bytes and is listed the way a
  // finished fetch lists its blocks. Every byte is checked while the
  // reference is held, then the block is touched and let go. False when the
  // bytes were wrong or the block failed.
  bool ReadBlock(int64_t n) {
    cache::FetchBatch* batch = cache::FetchBatch::Allocate(1, kFetchOriginDemand);
    if (batch == nullptr) return false;
    if (provider_->LookupBlocks(batch, n * kBlockBytes, 1, cache::kOriginDemand) !=
        kStatusSuccess) {
      FreeBatch(batch);
      return false;
    }
    CacheBlock* block = batch->blocks()[0];
    const bool created = batch->new_count != 0;
    if (created) {
      provider_->AddUser();  // as a batch in flight does
      uint8_t* buffer = cache_.AllocBlockBuffer();
      if (buffer == nullptr) {
        cache_.FailBlock(block, kStatusInsufficientResources);
        provider_->RemoveFromIndex(block);
      } else {
        std::memset(buffer, Fill(n), kBlockBytes);
        cache_.FillBlock(block, buffer, kBlockBytes);
        cache::AddBlockRef(block);
        cache_.lru().LinkNewest(&block, 1);
      }
    }
    // A block another reader created may still be on its way.
    Status state = cache_.WaitBlock(block);
    while (state == kStatusBlockWaitTimeout && TimeLeft()) state = cache_.WaitBlock(block);
    bool good = state == static_cast<Status>(kBlockBytes) && block->offset == n * kBlockBytes;
    if (good) {
      const uint8_t* data = block->data.load(std::memory_order_acquire);
      for (uint32_t i = 0; i < kBlockBytes; i += 512) good = good && data[i] == Fill(n);
      good = good && data[kBlockBytes - 1] == Fill(n);
    }
    cache_.lru().TouchBlocks(&block, 1);
    FreeBatch(batch);
    if (created) provider_->CloseIndex();
    return good;
  }

  // Evicts the taken blocks as the aging thread does.
  static void Forget(std::vector<CacheBlock*>* taken) {
    for (CacheBlock* block : *taken) {
      block->owner->RemoveFromIndex(block);
      cache::DropBlockRef(block);
    }
    taken->clear();
  }

  // Runs `readers` threads of kReadsPerThread reads over `blocks` blocks
  // (thread t starting its own way through them) beside `others`, which run
  // until the readers are done. The count of wrong reads.
  int RunReaders(int readers, int64_t blocks, const std::vector<std::function<void()>>& others) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (const auto& other : others) {
      threads.emplace_back([&, other] {
        while (!readers_done_.load() && TimeLeft()) other();
      });
    }
    std::vector<std::thread> reading;
    for (int t = 0; t < readers; ++t) {
      reading.emplace_back([&, t] {
        uint64_t random = 0x5EED + static_cast<uint64_t>(t);
        for (int i = 0; i < kReadsPerThread && TimeLeft(); ++i) {
          random = random * 6364136223846793005ull + 1442695040888963407ull;
          if (!ReadBlock(static_cast<int64_t>((random >> 33) % static_cast<uint64_t>(blocks))))
            wrong.fetch_add(1);
        }
      });
    }
    for (std::thread& thread : reading) thread.join();
    readers_done_ = true;
    for (std::thread& thread : threads) thread.join();
    EXPECT_TRUE(TimeLeft()) << "the loops ran into the time limit";
    return wrong.load();
  }

  // After the threads: closing the index leaves no block listed and every
  // buffer back on the pool or its heap.
  void ExpectEverythingGivenBack() {
    EXPECT_EQ(provider_->CloseIndex(), 0);
    EXPECT_EQ(cache_.lru().size(), 0u);
    EXPECT_EQ(provider_->index_size(), 0u);
    EXPECT_EQ(int64_t{cache_.held_buffers()} - cache_.block_pool().kept(), 0);
    provider_->AddUser();  // the fixture's own CloseIndex
  }

  const Clock::time_point deadline_;
  std::atomic<bool> readers_done_{false};
};

TEST_F(CacheHitStressTest, ABlockEvictedWhileAHitReadsItKeepsItsBytes) {
  // Far more hot blocks than the capacity: most hits lose their block to an
  // eviction while they read it, and its buffer must not be reused meanwhile.
  cache_.Configure(4, cache::kInitialRecordDepthLimit, {});
  std::vector<CacheBlock*> taken;
  const auto evict = [&] { cache::EvictToCapacity(cache_, cache::kMinEvictionBatch, &taken); };
  EXPECT_EQ(RunReaders(kReaders, 24, {evict}), 0);
  ExpectEverythingGivenBack();
}

TEST_F(CacheHitStressTest, TheIndexGrowsAndShrinksUnderReaders) {
  // Sixteen blocks every reader finds; beside them a writer makes the index
  // grow by thousands of pending blocks and shrink again, as fetches that
  // fail do, so its table is rebuilt over and over under the readers.
  for (int64_t n = 0; n < 16; ++n) ASSERT_TRUE(ReadBlock(n));
  std::atomic<int> rounds{0};
  const auto grow_and_shrink = [&] {
    std::vector<cache::FetchBatch*> batches;
    const int64_t base = 1000 + 5000 * (rounds.fetch_add(1) % 2);
    for (int64_t run = 0; run < 64; ++run) {
      cache::FetchBatch* batch = cache::FetchBatch::Allocate(64, kFetchOriginDemand);
      ASSERT_EQ(provider_->LookupBlocks(batch, (base + 64 * run) * kBlockBytes, 64,
                                        cache::kOriginDemand),
                kStatusSuccess);
      batches.push_back(batch);
    }
    for (cache::FetchBatch* batch : batches) {
      for (uint32_t i = 0; i < batch->new_count; ++i) {
        CacheBlock* block = batch->new_blocks()[i];
        cache_.FailBlock(block, kStatusCancelled);
        provider_->RemoveFromIndex(block);
      }
      FreeBatch(batch);
    }
  };
  EXPECT_EQ(RunReaders(kReaders, 16, {grow_and_shrink}), 0);
  EXPECT_GT(rounds.load(), 0);
  // Every stable block survived, and only they are left.
  EXPECT_EQ(provider_->index_size(), 16u);
  EXPECT_EQ(cache_.lru().size(), 16u);
  ExpectEverythingGivenBack();
}

TEST_F(CacheHitStressTest, HitsTouchesEvictionsSweepsAndClosesAtOnce) {
  cache_.Configure(48, cache::kInitialRecordDepthLimit, {});
  std::vector<CacheBlock*> evicted, swept;
  const auto evict = [&] { cache::EvictToCapacity(cache_, cache::kMinEvictionBatch, &evicted); };
  // An idle age of 0: the sweep takes whatever it finds listed.
  const auto sweep = [&] {
    cache_.lru().TakeOldest(&swept, 0, 0);
    Forget(&swept);
  };
  // The registration's user dropped and taken again: each time the index
  // empties unless a batch is in flight, and its blocks leave the list.
  const auto close = [&] {
    provider_->CloseIndex();
    provider_->AddUser();
    std::this_thread::yield();
  };
  EXPECT_EQ(RunReaders(kReaders, 96, {evict, sweep, close}), 0);
  ExpectEverythingGivenBack();
}

}  // namespace
}  // namespace tarnwick::test
