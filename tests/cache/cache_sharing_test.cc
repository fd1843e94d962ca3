// Reads that share blocks: a block is fetched once however many readers want
// it, a reader that finds it pending waits for it, and a demand read of a
// block still on its way from read-ahead sends its own fetch for it.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "cache/cache_fixture.h"

namespace tarnwick::test {
namespace {

constexpr size_t kDiskSize = 40 * kBlock + 999;
// Long enough that the second reader finds the first one's block pending.
const std::vector<std::string> kSlowServer = {"--delay-ms", "700"};

struct OverlapCase {
  const char* name;
  ReadSpec first;
  ReadSpec second;
  int64_t fetches;           // server data requests for both reads
  bool second_waits_inside;  // the second read completes on its own thread
};

void PrintTo(const OverlapCase& c, std::ostream* os) { *os << c.name; }

class OverlapTest : public CacheTest, public ::testing::WithParamInterface<OverlapCase> {};

TEST_P(OverlapTest, PendingBlocksAreFetchedOnceAndWaitedFor) {
  ASSERT_NO_FATAL_FAILURE(StartCache({{"alpha", kDiskSize, 21}}, kSlowServer));
  const TestDisk& alpha = disk("alpha");
  IDataProvider* provider = Open("alpha");
  const OverlapCase& c = GetParam();

  auto first = Start(provider, alpha, c.first);
  ASSERT_EQ(first->read, kStatusPending);
  ReadResult second;
  std::thread::id reader;
  std::thread other([&] {
    reader = std::this_thread::get_id();
    second = Read(provider, alpha, c.second);
  });
  other.join();
  const ReadResult got = Finish(first);

  ASSERT_TRUE(got.completed && second.completed);
  EXPECT_EQ(got.outcome.status, kStatusSuccess);
  EXPECT_EQ(second.outcome.status, kStatusSuccess);
  EXPECT_TRUE(Bytes(got) == Expected(alpha, c.first.offset, c.first.length));
  EXPECT_TRUE(Bytes(second) == Expected(alpha, c.second.offset, c.second.length));
  if (c.second_waits_inside) {
    EXPECT_EQ(second.thread, reader);
    EXPECT_TRUE(second.before_return);
  } else {
    EXPECT_NE(second.thread, reader);
  }
  ASSERT_TRUE(BatchesDone(provider));
  EXPECT_EQ(ServerDataRequests(), c.fetches);
  EXPECT_EQ(host_.read_completions().stray_completions(), 0u);
  provider->Close(0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OverlapTest,
    ::testing::Values(
        // Everything the second read needs is pending in the first one's batch.
        OverlapCase{"SameBlock", {5 * kBlock + 10, 100}, {5 * kBlock + 7000, 5000}, 1, true},
        OverlapCase{"SubsetOfTheBlocks", {4 * kBlock, 3 * kBlock}, {5 * kBlock - 3, 9}, 3, true},
        // The second read fetches block 6 itself; its completion, on the
        // channel client's side, waits for block 5 of the first read.
        OverlapCase{"OneBlockMore", {5 * kBlock, kBlock}, {6 * kBlock - 20, 40}, 2, false}),
    [](const auto& info) { return std::string(info.param.name); });

using SharingTest = CacheTest;

TEST_F(SharingTest, ADemandReadOfAPendingReadAheadBlockSendsItsOwnFetch) {
  entry::ReadAheadSettings read_ahead;
  read_ahead.multiple = 3;
  read_ahead.minSegment = 8;
  read_ahead.maxSegment = 24;
  ASSERT_NO_FATAL_FAILURE(StartCache({{"alpha", kDiskSize, 22}}, kSlowServer, 4,
                                     cache::CacheTimings(), uint64_t{1} << 30, read_ahead));
  const TestDisk& alpha = disk("alpha");
  IDataProvider* provider = Open("alpha");

  // Block 0 and, behind it, read-ahead of blocks 1 to 8.
  auto first = Start(provider, alpha, {100, 200});
  ASSERT_EQ(first->read, kStatusPending);
  ASSERT_EQ(Cache(provider)->index_size(), 9u);
  EXPECT_EQ(Inspect(provider, 4 * kBlock).origin, cache::kOriginReadAhead);
  // Block 4 is still on its way after the promotion delay (the slow server's
  // demand replies hold it at the ceiling, below the server's delay): a
  // demand fetch goes out for it as well (no read-ahead of this read, so
  // that the count shows just that fetch).
  const ReadResult promoted =
      Read(provider, alpha, {4 * kBlock + 1000, 3000, 0, 0, kReadFlagNoReadAhead});
  const ReadResult got = Finish(first);
  ASSERT_TRUE(got.completed && promoted.completed);
  EXPECT_EQ(got.outcome.status, kStatusSuccess);
  EXPECT_TRUE(Bytes(got) == Expected(alpha, 100, 200));
  EXPECT_EQ(promoted.outcome.status, kStatusSuccess);
  EXPECT_TRUE(Bytes(promoted) == Expected(alpha, 4 * kBlock + 1000, 3000));

  ASSERT_TRUE(BatchesDone(provider));
  EXPECT_EQ(ServerDataRequests(), 1 + 8 + 1);
  const BlockView block = Inspect(provider, 4 * kBlock);
  EXPECT_EQ(block.origin, cache::kOriginDemand);
  EXPECT_EQ(block.state, static_cast<int32_t>(kBlock));
  EXPECT_TRUE(block.bytes == Expected(alpha, 4 * kBlock, kBlock));
  EXPECT_TRUE(block.listed);
  // Each of the nine blocks is listed once.
  EXPECT_EQ(factory_->block_cache().lru().size(), 9u);
  EXPECT_EQ(Cache(provider)->index_size(), 9u);
  provider->Close(0);
}

}  // namespace
}  // namespace tarnwick::test
