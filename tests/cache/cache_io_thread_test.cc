// Completions that must not wait on an I/O thread. With an I/O context per
// thread, a batch finish that waited there for another batch's block would
// hold the very thread that has to read that block's reply.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cache/cache_fixture.h"
#include "cache/scripted_fetch.h"
#include "support/script_server.h"

namespace tarnwick::test {
namespace {

constexpr size_t kDiskSize = 20 * kBlock;
// Eight I/O threads: four connections, and enough free threads that no reply
// is handed to the thread pool for lack of them.
constexpr uint32_t kThreads = 8;
constexpr size_t kTunnels = kThreads / 2;
constexpr std::chrono::milliseconds kLook(20);
constexpr std::chrono::milliseconds kFinishWait(30000);

class IoThreadWaitTest : public CacheTest {
 protected:
  bool NeedsDataServer() const override { return false; }

  void StartTunnels() {
    ASSERT_TRUE(script_.ok());
    StartScripted({{"alpha", kDiskSize, 57}}, script_.address(), kThreads);
    ASSERT_NE(factory_, nullptr);
    for (size_t i = 0; i < kTunnels; ++i) {
      auto conn = script_.Accept();
      ASSERT_TRUE(conn);
      std::string head;
      ASSERT_TRUE(conn->ReadUpgrade(&head));
      conns_.push_back(std::move(conn));
    }
  }

  // The next fetch on whichever tunnel it came; its tunnel into `*tunnel`.
  bool NextFetch(size_t* tunnel, Fetch* fetch) {
    for (int round = 0; round < 500; ++round) {
      for (size_t i = 0; i < conns_.size(); ++i) {
        if (conns_[i]->Quiet(kLook)) continue;
        *tunnel = i;
        return ReadFetch(i, fetch);
      }
    }
    return false;
  }
  bool ReadFetch(size_t tunnel, Fetch* fetch) {
    ScriptFrame frame;
    return conns_[tunnel]->ReadFrame(&frame) && ParseFetch(frame, fetch);
  }
  bool Reply(size_t tunnel, const Fetch& fetch) {
    return conns_[tunnel]->WriteFrame(0x00030000, fetch.id,
                                      Expected(disk("alpha"), fetch.offset, fetch.length));
  }

  ScriptServer script_;
  std::vector<std::unique_ptr<ScriptConnection>> conns_;
};

// Read B needs block 0, which read A is fetching, and block 1 of its own.
// Both fetches travel on one tunnel, and B's reply comes first: B's batch
// is finished while block 0 is still pending, and block 0's reply follows on
// the same tunnel (so on the same I/O thread, with a context per thread).
TEST_F(IoThreadWaitTest, AFinishThatWaitsForAnotherBatchLeavesTheThreadFree) {
  ASSERT_NO_FATAL_FAILURE(StartTunnels());
  const TestDisk& alpha = disk("alpha");
  IDataProvider* provider = Open("alpha");
  ASSERT_NE(provider, nullptr);

  StartedRead* a = Start(provider, alpha, {100, 1000});
  ASSERT_EQ(a->read, kStatusPending);
  size_t tunnel = 0;
  Fetch block0;
  ASSERT_TRUE(NextFetch(&tunnel, &block0));
  ASSERT_EQ(block0.offset, 0u);

  // Three reads in between bring the next fetch round to the same tunnel.
  for (uint64_t b = 10; b < 10 + kTunnels - 1; ++b) {
    StartedRead* filler = Start(provider, alpha, {b * kBlock, 10});
    size_t at = 0;
    Fetch fetch;
    ASSERT_TRUE(NextFetch(&at, &fetch));
    ASSERT_NE(at, tunnel);
    ASSERT_TRUE(Reply(at, fetch));
    const ReadResult got = Finish(filler);
    ASSERT_TRUE(got.completed);
    ASSERT_EQ(got.outcome.status, kStatusSuccess);
  }

  StartedRead* b = Start(provider, alpha, {kBlock - 50, 100});
  ASSERT_EQ(b->read, kStatusPending);
  Fetch block1;
  ASSERT_TRUE(ReadFetch(tunnel, &block1));
  ASSERT_EQ(block1.offset, kBlock);
  ASSERT_EQ(block1.id % kTunnels, block0.id % kTunnels);

  ASSERT_TRUE(Reply(tunnel, block1));
  ASSERT_TRUE(Reply(tunnel, block0));

  const ReadResult got_a = Finish(a, kFinishWait);
  const ReadResult got_b = Finish(b, kFinishWait);
  ASSERT_TRUE(got_a.completed);
  ASSERT_TRUE(got_b.completed);
  EXPECT_EQ(got_a.outcome.status, kStatusSuccess);
  EXPECT_EQ(got_b.outcome.status, kStatusSuccess);
  EXPECT_TRUE(Bytes(got_a) == Expected(alpha, 100, 1000));
  EXPECT_TRUE(Bytes(got_b) == Expected(alpha, kBlock - 50, 100));

  // Both batches finished as usual: their new blocks listed.
  ASSERT_TRUE(BatchesDone(provider));
  for (uint64_t block : {0, 1}) {
    const BlockView view = Inspect(provider, block * kBlock);
    EXPECT_TRUE(view.indexed && view.listed) << block;
    EXPECT_EQ(view.state, static_cast<int32_t>(kBlock)) << block;
  }
  EXPECT_EQ(host_.read_completions().stray_completions(), 0u);
  provider->Close(0);
}

}  // namespace
}  // namespace tarnwick::test
