// Read-ahead and the cache's bound, through a real tarnwick-server that
// counts data requests by why they were sent (demand or read-ahead).
#include <gtest/gtest.h>

#include <string>

#include "cache/cache_aging.h"
#include "cache/cache_fixture.h"
#include "support/eventually.h"

namespace tarnwick::test {
namespace {

constexpr size_t kDiskBlocks = 200;
constexpr size_t kDiskSize = kDiskBlocks * kBlock + 123;

class ReadAheadTest : public CacheTest {
 protected:
  int64_t DemandFetches() { return ServerCount("\"demand\":"); }
  int64_t ReadAheadFetches() { return ServerCount("\"read_ahead\":"); }
  // Reads and checks the bytes; then waits for every fetch to be answered.
  void ReadAndSettle(IDataProvider* provider, uint64_t offset, uint32_t length,
                     uint32_t param_flags = 0) {
    const TestDisk& alpha = disk("alpha");
    const ReadResult got = Read(provider, alpha, {offset, length, 0, 0, param_flags});
    ASSERT_EQ(got.outcome.status, kStatusSuccess);
    EXPECT_TRUE(Bytes(got) == Expected(alpha, offset, length));
    ASSERT_TRUE(BatchesDone(provider));
  }
};

struct CountCase {
  const char* name;
  entry::ReadAheadSettings settings;  // multiple, minSegment, maxSegment (blocks)
  uint32_t read_blocks;
  int64_t read_ahead;
};

class ReadAheadCountTest : public ReadAheadTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(ReadAheadCountTest, FetchesItsShareOfBlocksAfterTheRead) {
  const CountCase& c = GetParam();
  StartCache({{"alpha", kDiskSize, 5}}, {}, 4, cache::CacheTimings(), uint64_t{1} << 30,
             c.settings);
  IDataProvider* provider = Open("alpha");
  ReadAndSettle(provider, 0, c.read_blocks * kBlock);
  EXPECT_EQ(DemandFetches(), c.read_blocks);
  EXPECT_EQ(ReadAheadFetches(), c.read_ahead);
  // The run starts right after the read and is cached.
  if (c.read_ahead > 0) {
    const BlockView first = Inspect(provider, uint64_t{c.read_blocks} * kBlock);
    EXPECT_TRUE(first.indexed && first.listed);
    EXPECT_EQ(first.origin, cache::kOriginReadAhead);
    EXPECT_FALSE(Inspect(provider, static_cast<uint64_t>(c.read_blocks + c.read_ahead) * kBlock).indexed);
  }
  // Read again: everything is known, nothing new is asked for.
  ReadAndSettle(provider, 0, c.read_blocks * kBlock);
  EXPECT_EQ(DemandFetches() + ReadAheadFetches(), c.read_blocks + c.read_ahead);
  provider->Close(0);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ReadAheadCountTest,
    ::testing::Values(CountCase{"OneBlockGetsTheMinimum", {3, 8, 24}, 1, 8},
                      CountCase{"FourBlocksGetThreeTimesAsMany", {3, 8, 24}, 4, 12},
                      CountCase{"SixteenBlocksGetTheMaximum", {3, 8, 24}, 16, 24},
                      CountCase{"AMinimumAboveTheMaximumWinsBelowIt", {3, 16, 8}, 1, 16},
                      CountCase{"AndTheMaximumAboveIt", {3, 16, 8}, 8, 8},
                      CountCase{"MultipleZeroIsOff", {0, 8, 24}, 4, 0},
                      CountCase{"NoSettingsNoReadAhead", {}, 4, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReadAheadTest, ARunPastTheEndStopsAtTheLastBlockAndAReadOfItStartsNone) {
  // Eleven blocks, the last one 500 bytes long.
  const size_t size = 10 * kBlock + 500;
  StartCache({{"alpha", size, 6}}, {}, 4, cache::CacheTimings(), uint64_t{1} << 30, {3, 8, 24});
  IDataProvider* provider = Open("alpha");
  ReadAndSettle(provider, 0, 4 * kBlock);
  // Twelve were asked for from block 4; blocks 4 to 10 exist.
  EXPECT_EQ(ReadAheadFetches(), 7);
  const BlockView last = Inspect(provider, 10 * kBlock);
  EXPECT_TRUE(last.indexed);
  EXPECT_EQ(last.state, 500);
  EXPECT_EQ(last.bytes, Expected(disk("alpha"), 10 * kBlock, 500));
  // A read that ends in the last block leaves nothing to read ahead.
  ReadAndSettle(provider, 10 * kBlock + 100, 400);
  EXPECT_EQ(ReadAheadFetches(), 7);
  provider->Close(0);
}

TEST_F(ReadAheadTest, AReadThatAsksForNoneGetsNone) {
  StartCache({{"alpha", kDiskSize, 7}}, {}, 4, cache::CacheTimings(), uint64_t{1} << 30, {3, 8, 24});
  IDataProvider* provider = Open("alpha");
  ReadAndSettle(provider, 0, 2 * kBlock, kReadFlagNoReadAhead);
  EXPECT_EQ(ReadAheadFetches(), 0);
  provider->Close(0);
}

// A sequential reader with the read-ahead a user would set (3,1,3: 3 per
// block, 1 MiB to 3 MiB) finds most blocks fetched ahead of it.
TEST_F(ReadAheadTest, ASequentialReaderIsFedAhead) {
  StartCache({{"alpha", kDiskSize, 8}}, {}, 4, cache::CacheTimings(), uint64_t{1} << 30, {3, 8, 24});
  IDataProvider* provider = Open("alpha");
  const TestDisk& alpha = disk("alpha");
  constexpr uint32_t kRead = 256 * 1024;
  for (uint64_t offset = 0; offset < kDiskSize; offset += kRead) {
    const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(kRead, kDiskSize - offset));
    const ReadResult got = Read(provider, alpha, {offset, length});
    ASSERT_EQ(got.outcome.status, kStatusSuccess) << offset;
    ASSERT_TRUE(Bytes(got) == Expected(alpha, offset, length)) << offset;
  }
  ASSERT_TRUE(BatchesDone(provider));
  const int64_t demand = DemandFetches();
  const int64_t ahead = ReadAheadFetches();
  RecordProperty("demand_fetches", std::to_string(demand));
  RecordProperty("read_ahead_fetches", std::to_string(ahead));
  // Demand fetches here are the first read's and promotions of blocks still
  // on their way.
  EXPECT_GT(ahead, demand) << demand << " demand, " << ahead << " ahead";
  EXPECT_EQ(ahead + demand, static_cast<int64_t>(kDiskBlocks + 1) + (demand - 2))
      << "every block is fetched once, plus one demand fetch per promotion";
  provider->Close(0);
}

// Reading four times the capacity: once the aging thread has run, the held
// buffers are within the capacity, a batch and what the pool keeps.
TEST_F(ReadAheadTest, ReadingFourTimesTheCapacityKeepsTheCacheBounded) {
  constexpr uint64_t kCapacity = 16 << 20;
  constexpr uint32_t kCapacityBlocks = kCapacity / kBlock;
  const size_t size = 4 * kCapacity + 4321;
  StartCache({{"alpha", size, 9}}, {}, 4, cache::CacheTimings(), kCapacity, {3, 8, 24});
  IDataProvider* provider = Open("alpha");
  const TestDisk& alpha = disk("alpha");
  for (uint64_t offset = 0; offset < size; offset += 1048576) {
    const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(1048576, size - offset));
    const ReadResult got = Read(provider, alpha, {offset, length});
    ASSERT_EQ(got.outcome.status, kStatusSuccess) << offset;
    ASSERT_TRUE(Bytes(got) == Expected(alpha, offset, length)) << offset;
  }
  ASSERT_TRUE(BatchesDone(provider));
  const int32_t bound = static_cast<int32_t>(kCapacityBlocks + cache::EvictionBatchSize(kCapacityBlocks) +
                                             cache::kBlockPoolDepth);
  cache::BlockCache& blocks = factory_->block_cache();
  EXPECT_TRUE(Eventually([&] { return blocks.held_buffers() <= bound; }))
      << blocks.held_buffers() << " held, bound " << bound;
  EXPECT_LE(blocks.lru().size(), static_cast<size_t>(bound));
  provider->Close(0);
}

}  // namespace
}  // namespace tarnwick::test
