// Fetches that fail, and blocks that peers push (StoreBlock) while fetches
// for them are under way. The exact replies come from a scripted server; the
// plain cases run against a real tarnwick-server.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "cache/cache_fixture.h"
#include "cache/scripted_cache_fixture.h"
#include "support/eventually.h"
#include "support/script_server.h"

namespace tarnwick::test {
namespace {

// A read of blocks 0 to 2 whose fetch of block 1 fails, with the replies
// arriving in the order given.
struct BatchCase {
  const char* name;
  int order[3];
};

void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.name; }

class FailingBatchTest : public ScriptedCacheTest,
                         public ::testing::WithParamInterface<BatchCase> {};

TEST_P(FailingBatchTest, CompletesOnceWithTheFailureAndKeepsTheOtherBlocks) {
  ASSERT_NO_FATAL_FAILURE(StartScriptedCache());
  const TestDisk& alpha = disk("alpha");
  IDataProvider* provider = Open("alpha");
  auto read = Start(provider, alpha, {100, 3 * kBlock - 200});
  ASSERT_EQ(read->read, kStatusPending);
  std::vector<Fetch> fetches;
  ASSERT_TRUE(NextFetches(3, &fetches));
  for (uint64_t b = 0; b < 3; ++b) ASSERT_EQ(fetches[b].offset, b * kBlock);

  ReadResult got;
  for (int block : GetParam().order) {
    if (block == 1) {
      ASSERT_TRUE(ReplyStatus(fetches[1], kServerFailure));
      // The host hears of the failure at once, whatever is still to come.
      got = Finish(read);
    } else {
      ASSERT_TRUE(ReplyImage(fetches[block]));
    }
  }
  ASSERT_TRUE(got.completed);
  EXPECT_EQ(got.outcome.status, kServerFailure);
  EXPECT_FALSE(got.outcome.has_data);

  ASSERT_TRUE(BatchesDone(provider));
  EXPECT_EQ(host_.read_completions().stray_completions(), 0u);
  for (uint64_t b : {0, 2}) {
    const BlockView block = Inspect(provider, b * kBlock);
    EXPECT_TRUE(block.indexed && block.listed) << "block " << b;
    EXPECT_EQ(block.state, static_cast<int32_t>(kBlock)) << "block " << b;
    EXPECT_TRUE(block.bytes == Expected(alpha, b * kBlock, kBlock)) << "block " << b;
  }
  EXPECT_FALSE(Inspect(provider, kBlock).indexed);
  EXPECT_EQ(factory_->block_cache().lru().size(), 2u);

  // The failed block is fetched anew by the next read that needs it.
  auto again = Start(provider, alpha, {kBlock + 5, 10});
  Fetch fetch;
  ASSERT_TRUE(NextFetch(&fetch));
  EXPECT_EQ(fetch.offset, kBlock);
  ASSERT_TRUE(ReplyImage(fetch));
  got = Finish(again);
  ASSERT_TRUE(got.completed);
  EXPECT_EQ(got.outcome.status, kStatusSuccess);
  EXPECT_TRUE(Bytes(got) == Expected(alpha, kBlock + 5, 10));
  ASSERT_TRUE(BatchesDone(provider));
  provider->Close(0);
}

INSTANTIATE_TEST_SUITE_P(ReplyOrders, FailingBatchTest,
                         ::testing::Values(BatchCase{"FailureFirst", {1, 0, 2}},
                                           BatchCase{"FailureBetween", {0, 1, 2}},
                                           BatchCase{"FailureLast", {0, 2, 1}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A second reader waits for a block whose fetch is under way; a peer may push
// the block meanwhile, then the fetch's reply comes, good or failed.
struct WaitCase {
  const char* name;
  bool push;
  bool reply_fails;
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class PendingBlockTest : public ScriptedCacheTest,
                         public ::testing::WithParamInterface<WaitCase> {};

TEST_P(PendingBlockTest, WaitersWakeAndAPushedBlockStays) {
  const WaitCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartScriptedCache());
  const TestDisk& alpha = disk("alpha");
  IDataProvider* provider = Open("alpha");
  const uint64_t offset = 2 * kBlock;
  const std::string pushed = ImageBytes(999, kBlock);
  const std::string content = c.push ? pushed : Expected(alpha, offset, kBlock);
  // What the block ends as: pushed data survives a failed fetch.
  const bool cached = c.push || !c.reply_fails;

  auto first = Start(provider, alpha, {offset, kBlock});
  ASSERT_EQ(first->read, kStatusPending);
  Fetch fetch;
  ASSERT_TRUE(NextFetch(&fetch));
  ASSERT_EQ(fetch.offset, offset);

  // The second reader finds the block pending and waits inside Read.
  std::atomic<bool> waiter_done{false};
  ReadResult waited;
  std::thread::id waiter_id;
  std::thread waiter([&] {
    waiter_id = std::this_thread::get_id();
    waited = Read(provider, alpha, {offset + 50, 1000});
    waiter_done.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(waiter_done.load());

  if (c.push) {
    EXPECT_EQ(Cache(provider)->StoreBlock(static_cast<int64_t>(offset), pushed.data(), kBlock),
              kStatusSuccess);
    EXPECT_TRUE(Eventually([&] { return waiter_done.load(); }))
        << "the waiter did not wake on the push";
  }
  EXPECT_TRUE(c.reply_fails ? ReplyStatus(fetch, kServerFailure) : ReplyImage(fetch));
  EXPECT_TRUE(Eventually([&] { return waiter_done.load(); }));
  waiter.join();
  ASSERT_TRUE(waited.completed);
  EXPECT_EQ(waited.thread, waiter_id);
  if (cached) {
    EXPECT_EQ(waited.outcome.status, kStatusSuccess);
    EXPECT_TRUE(Bytes(waited) == content.substr(50, 1000));
  } else {
    EXPECT_EQ(waited.outcome.status, kServerFailure);
    EXPECT_FALSE(waited.outcome.has_data);
  }

  const ReadResult got = Finish(first);
  ASSERT_TRUE(got.completed);
  if (c.reply_fails) {
    // The host learns of its own fetch's failure, pushed block or not.
    EXPECT_EQ(got.outcome.status, kServerFailure);
  } else {
    EXPECT_EQ(got.outcome.status, kStatusSuccess);
    EXPECT_TRUE(Bytes(got) == content);
  }
  ASSERT_TRUE(BatchesDone(provider));
  EXPECT_EQ(host_.read_completions().stray_completions(), 0u);
  const BlockView block = Inspect(provider, offset);
  EXPECT_EQ(block.indexed, cached);
  if (!cached) {
    provider->Close(0);
    return;
  }
  EXPECT_TRUE(block.listed);
  EXPECT_EQ(block.state, static_cast<int32_t>(kBlock));
  EXPECT_TRUE(block.bytes == content);
  // Served from the cache: nothing more reaches the server.
  const ReadResult later = Read(provider, alpha, {offset + 7, 77});
  ASSERT_TRUE(later.completed);
  EXPECT_TRUE(Bytes(later) == content.substr(7, 77));
  EXPECT_TRUE(conn_->Quiet(std::chrono::milliseconds(200)));
  provider->Close(0);
}

INSTANTIATE_TEST_SUITE_P(Cases, PendingBlockTest,
                         ::testing::Values(WaitCase{"PushThenReplySucceeds", true, false},
                                           WaitCase{"PushThenReplyFails", true, true},
                                           WaitCase{"ReplyFailsWithoutPush", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

using ScriptedReplyTest = ScriptedCacheTest;

// A reply with fewer bytes than the fetch asked for fails it: nothing short
// stays cached, and the next read asks again.
TEST_F(ScriptedReplyTest, AShortReplyFailsItsFetchAndTheNextReadAsksAgain) {
  ASSERT_NO_FATAL_FAILURE(StartScriptedCache());
  const TestDisk& alpha = disk("alpha");
  IDataProvider* provider = Open("alpha");
  auto read = Start(provider, alpha, {3 * kBlock + 10, 990});
  Fetch fetch;
  ASSERT_TRUE(NextFetch(&fetch));
  ASSERT_TRUE(conn_->WriteFrame(0x00030000, fetch.id, Expected(alpha, 3 * kBlock, 1000)));
  ReadResult got = Finish(read);
  ASSERT_TRUE(got.completed);
  EXPECT_EQ(got.outcome.status, kStatusEndOfFile);
  EXPECT_FALSE(got.outcome.has_data);
  ASSERT_TRUE(BatchesDone(provider));
  EXPECT_FALSE(Inspect(provider, 3 * kBlock).indexed);

  read = Start(provider, alpha, {3 * kBlock + 10, 990});
  ASSERT_TRUE(NextFetch(&fetch));
  ASSERT_TRUE(conn_->WriteFrame(0x00030000, fetch.id, Expected(alpha, 3 * kBlock, kBlock)));
  got = Finish(read);
  ASSERT_TRUE(got.completed);
  EXPECT_EQ(got.outcome.status, kStatusSuccess);
  EXPECT_TRUE(Bytes(got) == Expected(alpha, 3 * kBlock + 10, 990));
  provider->Close(0);
}

// Block 0 is pending from read-ahead and a demand read has sent its own
// fetch for it once the promotion delay passed (promotion); the two replies
// come in the order given, and the first of them fails.
struct PromotionCase {
  const char* name;
  bool promotion_first;  // the promotion's reply comes before the first fetch's
  bool second_fails;     // the other reply fails as well
  bool cached;           // block 0 ends ready in the index
};

void PrintTo(const PromotionCase& c, std::ostream* os) { *os << c.name; }

class PromotionFailureTest : public ScriptedCacheTest,
                             public ::testing::WithParamInterface<PromotionCase> {};

TEST_P(PromotionFailureTest, TheFirstFetchDecidesAndOnlyIndexedBlocksAreListed) {
  const PromotionCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartScriptedCache());
  const TestDisk& alpha = disk("alpha");
  IDataProvider* provider = Open("alpha");
  // Read-ahead of blocks 0 and 1, held by the server.
  ASSERT_EQ(Cache(provider)->ReadAhead(0, 2), kStatusPending);
  std::vector<Fetch> ahead;
  ASSERT_TRUE(NextFetches(2, &ahead));
  // A demand read of block 0 sends its own fetch and waits inside Read.
  std::atomic<bool> reader_done{false};
  ReadResult demand;
  std::thread reader([&] {
    demand = Read(provider, alpha, {10, 20, 0, 0, kReadFlagNoReadAhead});
    reader_done.store(true);
  });
  // Until the reader is joined nothing may leave the test early.
  Fetch promotion;
  EXPECT_TRUE(NextFetch(&promotion));
  EXPECT_EQ(promotion.offset, 0u);

  const Fetch& early = c.promotion_first ? promotion : ahead[0];
  const Fetch& late = c.promotion_first ? ahead[0] : promotion;
  EXPECT_TRUE(ReplyStatus(early, kServerFailure));
  // The block failed under its waiting reader.
  EXPECT_TRUE(Eventually([&] { return reader_done.load(); }));
  reader.join();
  ASSERT_TRUE(demand.completed);
  EXPECT_EQ(demand.outcome.status, kServerFailure);
  ASSERT_TRUE(c.second_fails ? ReplyStatus(late, kServerFailure) : ReplyImage(late));
  ASSERT_TRUE(ReplyImage(ahead[1]));
  ASSERT_TRUE(BatchesDone(provider));

  const BlockView block = Inspect(provider, 0);
  EXPECT_EQ(block.indexed, c.cached);
  if (c.cached) {
    EXPECT_TRUE(block.listed);
    EXPECT_TRUE(block.bytes == Expected(alpha, 0, kBlock));
  }
  EXPECT_TRUE(Inspect(provider, kBlock).listed);
  // Only blocks the index knows are listed: a listed block outside the
  // index could never be reached, and CloseIndex would not unlist it.
  EXPECT_EQ(factory_->block_cache().lru().size(), c.cached ? 2u : 1u);
  provider->Close(1);
  EXPECT_EQ(factory_->block_cache().lru().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, PromotionFailureTest,
    ::testing::Values(PromotionCase{"FirstFetchFailsThenPromotionBrings", false, false, false},
                      PromotionCase{"PromotionFailsThenFirstFetchBrings", true, false, true},
                      PromotionCase{"BothFail", true, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

using FetchFailureTest = CacheTest;

TEST_F(FetchFailureTest, AFetchTheChannelRefusesFailsTheReadAtOnce) {
  ASSERT_NO_FATAL_FAILURE(StartCache({{"alpha", kDiskSize, 33}}));
  const TestDisk& alpha = disk("alpha");
  IDataProvider* provider = Open("alpha");
  // The channel client takes parameter blocks of whole 4-byte words only.
  ReadSpec spec{kBlock + 9, 2 * kBlock};
  spec.params_length = kReadParamsLength - 2;
  const ReadResult got = Read(provider, alpha, spec);
  EXPECT_EQ(got.read, kStatusPending);
  ASSERT_TRUE(got.completed);
  EXPECT_TRUE(got.before_return);
  EXPECT_EQ(got.outcome.status, kHresultInvalidArgument);
  EXPECT_FALSE(got.outcome.has_data);
  ASSERT_TRUE(BatchesDone(provider));
  EXPECT_EQ(Cache(provider)->index_size(), 0u);
  EXPECT_EQ(factory_->block_cache().lru().size(), 0u);
  EXPECT_EQ(ServerDataRequests(), 0);
  EXPECT_EQ(host_.read_completions().stray_completions(), 0u);

  spec.params_length = kReadParamsLength;
  const ReadResult again = Read(provider, alpha, spec);
  ASSERT_TRUE(again.completed);
  EXPECT_EQ(again.outcome.status, kStatusSuccess);
  EXPECT_TRUE(Bytes(again) == Expected(alpha, spec.offset, spec.length));
  provider->Close(0);
}

// StoreBlock on blocks that are not pending.
struct StoreCase {
  const char* name;
  bool cached_first;  // the block is read (ready) before the push
  uint32_t length;    // bytes pushed
  Status expected;
  int32_t state;      // the block's state afterwards; 0: not in the index
  bool pushed_bytes;  // it holds the pushed bytes (else the image's)
};

void PrintTo(const StoreCase& c, std::ostream* os) { *os << c.name; }

class StoreBlockTest : public CacheTest, public ::testing::WithParamInterface<StoreCase> {};

TEST_P(StoreBlockTest, StoresOrRefusesAndReadsSeeTheResult) {
  ASSERT_NO_FATAL_FAILURE(StartCache({{"alpha", kDiskSize, 32}}));
  const TestDisk& alpha = disk("alpha");
  IDataProvider* provider = Open("alpha");
  const StoreCase& c = GetParam();
  const uint64_t offset = 6 * kBlock;
  const std::string pushed = ImageBytes(1234, kBlock + 1);
  if (c.cached_first) {
    ASSERT_TRUE(Read(provider, alpha, {offset, 10}).completed);
    ASSERT_TRUE(BatchesDone(provider));
  }
  const int64_t before = ServerDataRequests();

  EXPECT_EQ(Cache(provider)->StoreBlock(static_cast<int64_t>(offset), pushed.data(), c.length),
            c.expected);
  const BlockView block = Inspect(provider, offset);
  if (c.state == 0) {
    EXPECT_FALSE(block.indexed);
    EXPECT_EQ(factory_->block_cache().lru().size(), 0u);
    provider->Close(0);
    return;
  }
  ASSERT_TRUE(block.indexed);
  EXPECT_TRUE(block.listed);
  EXPECT_EQ(factory_->block_cache().lru().size(), 1u);
  EXPECT_EQ(block.state, c.state);
  const std::string content =
      c.pushed_bytes ? pushed.substr(0, c.length) : Expected(alpha, offset, kBlock);
  EXPECT_TRUE(block.bytes == content);

  // Reads within the valid bytes come from the block; one that needs more
  // than the block holds fails rather than return bytes nobody sent.
  const ReadResult got = Read(provider, alpha, {offset + 3, static_cast<uint32_t>(c.state) - 3});
  ASSERT_TRUE(got.completed);
  EXPECT_EQ(got.outcome.status, kStatusSuccess);
  EXPECT_TRUE(Bytes(got) == content.substr(3));
  if (c.state < static_cast<int32_t>(kBlock)) {
    const ReadResult beyond = Read(provider, alpha, {offset, static_cast<uint32_t>(c.state) + 1});
    ASSERT_TRUE(beyond.completed);
    EXPECT_EQ(beyond.outcome.status, kStatusEndOfFile);
    EXPECT_FALSE(beyond.outcome.has_data);
  }
  ASSERT_TRUE(BatchesDone(provider));
  EXPECT_EQ(ServerDataRequests(), before);
  provider->Close(0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoreBlockTest,
    ::testing::Values(
        StoreCase{"MissingBlock", false, kBlock, kStatusSuccess, kBlock, true},
        StoreCase{"MissingBlockShort", false, 1000, kStatusSuccess, 1000, true},
        StoreCase{"ReadyBlockKeepsItsData", true, kBlock, kStatusBlockNotPending, kBlock, false},
        StoreCase{"MoreThanABlock", false, kBlock + 1, kStatusInvalidParameter, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick::test
