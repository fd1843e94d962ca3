// A demand read that meets a block still pending from read-ahead: it fetches
// the block again only once the read-ahead fetch is older than the
// promotion delay, and not at all when the read-ahead reply comes first.
// The scripted server holds every reply until the test sends it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "cache/cache_fixture.h"
#include "cache/scripted_cache_fixture.h"
#include "support/eventually.h"

namespace tarnwick::test {
namespace {

using Clock = std::chrono::steady_clock;

cache::CacheTimings FixedDelay(std::chrono::milliseconds delay) {
  cache::CacheTimings timings;
  timings.promotion.fixed_us = std::chrono::microseconds(delay).count();
  return timings;
}

class PromotionTest : public ScriptedCacheTest {
 protected:
  // Read-ahead of blocks 0 and 1 (held), then a demand read of block 0 on a
  // thread of its own, which waits inside Read.
  void StartWaitingRead(IDataProvider* provider) {
    ASSERT_EQ(Cache(provider)->ReadAhead(0, 2), kStatusPending);
    ASSERT_TRUE(NextFetches(2, &ahead_));
    reader_ = std::thread([this, provider] {
      demand_ = Read(provider, disk("alpha"), {10, 2000, 0, 0, kReadFlagNoReadAhead});
      reader_done_.store(true);
    });
    // The read has met the block once it has made it a demand block.
    ASSERT_TRUE(Eventually([&] { return Inspect(provider, 0).origin == cache::kOriginDemand; }));
  }
  // Joins the reader; its read must have brought the right bytes.
  void ExpectReadDone() {
    EXPECT_TRUE(Eventually([&] { return reader_done_.load(); }));
    reader_.join();
    ASSERT_TRUE(demand_.completed);
    EXPECT_EQ(demand_.outcome.status, kStatusSuccess);
    EXPECT_TRUE(Bytes(demand_) == Expected(disk("alpha"), 10, 2000));
  }
  void TearDown() override {
    if (reader_.joinable()) {
      // Lets a reader that still waits end before the object goes.
      ReplyImage(ahead_[0]);
      reader_.join();
    }
    ScriptedCacheTest::TearDown();
  }
  size_t Waiting() { return factory_->block_cache().delayed_promotions()->waiting(); }

  std::vector<Fetch> ahead_;
  std::thread reader_;
  std::atomic<bool> reader_done_{false};
  ReadResult demand_;
};

TEST_F(PromotionTest, AReadAheadReplyWithinTheDelaySendsNoSecondFetch) {
  ASSERT_NO_FATAL_FAILURE(StartScriptedCache({}, FixedDelay(std::chrono::milliseconds(300))));
  IDataProvider* provider = Open("alpha");
  ASSERT_NO_FATAL_FAILURE(StartWaitingRead(provider));
  ASSERT_TRUE(ReplyImage(ahead_[0]));
  ExpectReadDone();
  // Well past the delay, the put-off promotion has found the block ready.
  Fetch again;
  EXPECT_FALSE(NextFetch(&again, std::chrono::milliseconds(900))) << "fetched again: " << again.offset;
  EXPECT_TRUE(Eventually([&] { return Waiting() == 0; }));
  ASSERT_TRUE(ReplyImage(ahead_[1]));
  ASSERT_TRUE(BatchesDone(provider));
  const BlockView block = Inspect(provider, 0);
  EXPECT_TRUE(block.listed);
  EXPECT_TRUE(block.bytes == Expected(disk("alpha"), 0, kBlock));
  provider->Close(0);
}

TEST_F(PromotionTest, AHeldReadAheadBlockIsFetchedAgainOnceTheDelayHasPassed) {
  constexpr std::chrono::milliseconds kDelay(150);
  ASSERT_NO_FATAL_FAILURE(StartScriptedCache({}, FixedDelay(kDelay)));
  IDataProvider* provider = Open("alpha");
  const Clock::time_point before = Clock::now();
  ASSERT_NO_FATAL_FAILURE(StartWaitingRead(provider));
  Fetch promotion;
  ASSERT_TRUE(NextFetch(&promotion));
  // Counted from the read-ahead fetch, which went out after `before` (its
  // time kept in whole microseconds).
  EXPECT_GE(Clock::now() - before, kDelay - std::chrono::milliseconds(1));
  EXPECT_EQ(promotion.offset, 0u);
  // The promotion's reply serves the read while read-ahead is still held.
  ASSERT_TRUE(ReplyImage(promotion));
  ExpectReadDone();
  EXPECT_EQ(Waiting(), 0u);
  ASSERT_TRUE(ReplyImage(ahead_[0]));
  ASSERT_TRUE(ReplyImage(ahead_[1]));
  ASSERT_TRUE(BatchesDone(provider));
  EXPECT_TRUE(Inspect(provider, 0).bytes == Expected(disk("alpha"), 0, kBlock));
  EXPECT_EQ(factory_->block_cache().lru().size(), 2u);
  provider->Close(0);
}

TEST_F(PromotionTest, WithPromotionOffTheReadWaitsForReadAhead) {
  cache::CacheTimings timings;
  timings.promotion.enabled = false;
  ASSERT_NO_FATAL_FAILURE(StartScriptedCache({}, timings));
  IDataProvider* provider = Open("alpha");
  ASSERT_NO_FATAL_FAILURE(StartWaitingRead(provider));
  Fetch again;
  EXPECT_FALSE(NextFetch(&again, std::chrono::milliseconds(300)));
  EXPECT_FALSE(reader_done_.load());
  ASSERT_TRUE(ReplyImage(ahead_[0]));
  ExpectReadDone();
  ASSERT_TRUE(ReplyImage(ahead_[1]));
  ASSERT_TRUE(BatchesDone(provider));
  provider->Close(0);
}

// A promotion still put off when the object goes holds references on its
// blocks; the teardown gives them back (the sanitizer build sees a leak).
TEST_F(PromotionTest, APromotionStillPutOffAtTheEndIsLetGo) {
  ASSERT_NO_FATAL_FAILURE(StartScriptedCache({}, FixedDelay(std::chrono::seconds(30))));
  IDataProvider* provider = Open("alpha");
  ASSERT_NO_FATAL_FAILURE(StartWaitingRead(provider));
  ASSERT_TRUE(ReplyImage(ahead_[0]));
  ExpectReadDone();
  ASSERT_TRUE(ReplyImage(ahead_[1]));
  ASSERT_TRUE(BatchesDone(provider));
  EXPECT_EQ(Waiting(), 1u);
  provider->Close(0);
}

// The rule's delay follows the demand replies: against a server that makes
// every demand fetch wait, a read-ahead block younger than the grown delay
// is left to its own fetch.
TEST_F(PromotionTest, SlowDemandRepliesLengthenTheDelay) {
  cache::CacheTimings timings;
  timings.promotion.floor_us = 1000;
  timings.promotion.ceiling_us = 60 * 1000 * 1000;
  ASSERT_NO_FATAL_FAILURE(StartScriptedCache({}, timings));
  IDataProvider* provider = Open("alpha");
  // A demand read of block 5, answered after a while.
  auto slow = Start(provider, disk("alpha"), {5 * kBlock, 100, 0, 0, kReadFlagNoReadAhead});
  Fetch fetch;
  ASSERT_TRUE(NextFetch(&fetch));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_TRUE(ReplyImage(fetch));
  ASSERT_TRUE(Finish(slow).completed);
  const int64_t smoothed = factory_->block_cache().promotion_delay().smoothed_us();
  EXPECT_GE(smoothed, 400 * 1000);
  ASSERT_NO_FATAL_FAILURE(StartWaitingRead(provider));
  Fetch again;
  EXPECT_FALSE(NextFetch(&again, std::chrono::milliseconds(300)));
  ASSERT_TRUE(ReplyImage(ahead_[0]));
  ExpectReadDone();
  ASSERT_TRUE(ReplyImage(ahead_[1]));
  ASSERT_TRUE(BatchesDone(provider));
  provider->Close(0);
}

}  // namespace
}  // namespace tarnwick::test
