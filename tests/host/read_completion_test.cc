// Completion of host reads through IPluginHost slot 1: the outcome reaches
// the waiter of its request with a copy of the data, from any thread, also
// before the read returns; completions nobody waits for are refused.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "host/plugin_host.h"
#include "host/read_target.h"
#include "host/read_waiter.h"

namespace tarnwick::host {
namespace {

using std::chrono::seconds;

class ReadCompletionTest : public ::testing::Test {
 protected:
  PluginHost host_;
  IPluginHost* plugin_side_ = &host_;
  HostReadRequest request_ = {};
};

// A record that names its target is completed there, past the table.
TEST_F(ReadCompletionTest, ARecordWithATargetIsCompletedThere) {
  struct Target final : ReadTarget {
    void OnReadComplete(HostReadRequest* request, const StatusBlock* status,
                        const void* data) override {
      got_request = request;
      got_status = status->status;
      got_byte = *static_cast<const char*>(data);
    }
    HostReadRequest* got_request = nullptr;
    Status got_status = 0;
    char got_byte = 0;
  } target;
  SetReadTarget(&request_, &target);
  const StatusBlock status = {kStatusSuccess, 1};
  EXPECT_EQ(plugin_side_->Complete(&request_, &status, "x"), kStatusSuccess);
  EXPECT_EQ(target.got_request, &request_);
  EXPECT_EQ(target.got_byte, 'x');
  EXPECT_EQ(host_.read_completions().stray_completions(), 0u);
}

TEST_F(ReadCompletionTest, CompletionFromAnotherThreadBringsACopyOfTheData) {
  ReadWaiter waiter;
  ASSERT_EQ(host_.read_completions().Expect(&request_, waiter.sink()), kStatusSuccess);
  std::thread io([&] {
    std::vector<uint8_t> block(131072);
    std::iota(block.begin(), block.end(), uint8_t{7});
    StatusBlock status = {kStatusSuccess, 1000};
    EXPECT_EQ(plugin_side_->Complete(&request_, &status, block.data() + 5), kStatusSuccess);
    // The data was valid during the call only.
    std::fill(block.begin(), block.end(), uint8_t{0xEE});
  });
  ReadOutcome outcome;
  ASSERT_TRUE(waiter.Wait(seconds(30), &outcome));
  io.join();
  EXPECT_EQ(outcome.status, kStatusSuccess);
  EXPECT_EQ(outcome.length, 1000u);
  ASSERT_TRUE(outcome.has_data);
  ASSERT_EQ(outcome.data.size(), 1000u);
  for (std::size_t i = 0; i < outcome.data.size(); ++i) {
    ASSERT_EQ(outcome.data[i], static_cast<uint8_t>(7 + 5 + i)) << "at " << i;
  }
  EXPECT_EQ(host_.read_completions().pending(), 0u);
}

TEST_F(ReadCompletionTest, CompletionBeforeTheWaitIsKept) {
  ReadWaiter waiter;
  ASSERT_EQ(host_.read_completions().Expect(&request_, waiter.sink()), kStatusSuccess);
  // As a read whose blocks are all cached: completed on the calling thread
  // before Read returns.
  StatusBlock status = {kStatusBlockWaitTimeout, 0};
  ASSERT_EQ(plugin_side_->Complete(&request_, &status, nullptr), kStatusSuccess);
  ReadOutcome outcome;
  ASSERT_TRUE(waiter.Wait(std::chrono::milliseconds(0), &outcome));
  EXPECT_EQ(outcome.status, kStatusBlockWaitTimeout);
  EXPECT_FALSE(outcome.has_data);
  EXPECT_TRUE(outcome.data.empty());
}

TEST_F(ReadCompletionTest, SuccessWithoutDataIsTold) {
  ReadWaiter waiter;
  ASSERT_EQ(host_.read_completions().Expect(&request_, waiter.sink()), kStatusSuccess);
  StatusBlock status = {kStatusSuccess, 0};
  ASSERT_EQ(plugin_side_->Complete(&request_, &status, nullptr), kStatusSuccess);
  ReadOutcome outcome;
  ASSERT_TRUE(waiter.Wait(seconds(0), &outcome));
  EXPECT_EQ(outcome.status, kStatusSuccess);
  EXPECT_EQ(outcome.length, 0u);
  EXPECT_FALSE(outcome.has_data);
}

TEST_F(ReadCompletionTest, CompletionsNobodyWaitsForAreStray) {
  StatusBlock status = {kStatusSuccess, 4};
  const char data[] = "abcd";
  // Never expected.
  EXPECT_EQ(plugin_side_->Complete(&request_, &status, data), kStatusInvalidParameter);
  EXPECT_EQ(host_.read_completions().stray_completions(), 1u);

  // Completed twice: the second one is refused and the waiter saw one.
  int calls = 0;
  ASSERT_EQ(host_.read_completions().Expect(&request_, [&](ReadOutcome&&) { ++calls; }),
            kStatusSuccess);
  EXPECT_EQ(plugin_side_->Complete(&request_, &status, data), kStatusSuccess);
  EXPECT_EQ(plugin_side_->Complete(&request_, &status, data), kStatusInvalidParameter);
  EXPECT_EQ(calls, 1);

  // Cancelled after a failed Read: a late completion does not reach the sink.
  ASSERT_EQ(host_.read_completions().Expect(&request_, [&](ReadOutcome&&) { ++calls; }),
            kStatusSuccess);
  EXPECT_TRUE(host_.read_completions().Cancel(&request_));
  EXPECT_FALSE(host_.read_completions().Cancel(&request_));
  EXPECT_EQ(plugin_side_->Complete(&request_, &status, data), kStatusInvalidParameter);
  EXPECT_EQ(calls, 1);

  // A null status block is refused and leaves the waiter waiting.
  ASSERT_EQ(host_.read_completions().Expect(&request_, [&](ReadOutcome&&) { ++calls; }),
            kStatusSuccess);
  EXPECT_EQ(plugin_side_->Complete(&request_, nullptr, data), kStatusInvalidParameter);
  EXPECT_EQ(host_.read_completions().pending(), 1u);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(host_.read_completions().stray_completions(), 4u);
}

TEST_F(ReadCompletionTest, OneWaiterPerRequest) {
  auto sink = [](ReadOutcome&&) {};
  EXPECT_EQ(host_.read_completions().Expect(&request_, sink), kStatusSuccess);
  EXPECT_EQ(host_.read_completions().Expect(&request_, sink), kStatusInvalidParameter);
  EXPECT_EQ(host_.read_completions().Expect(nullptr, sink), kStatusInvalidParameter);
  HostReadRequest other = {};
  EXPECT_EQ(host_.read_completions().Expect(&other, ReadCompletionSink()), kStatusInvalidParameter);
}

// Many reads in flight, completed by several I/O threads in a shuffled
// order: every waiter gets the outcome of its own request.
TEST_F(ReadCompletionTest, ManyReadsCompletedOutOfOrderReachTheirOwnWaiters) {
  constexpr int kReads = 400;
  constexpr int kIoThreads = 4;
  std::vector<HostReadRequest> requests(kReads);
  std::vector<ReadWaiter> waiters(kReads);
  for (int i = 0; i < kReads; ++i) {
    requests[i].read_offset = static_cast<uint64_t>(i);
    ASSERT_EQ(host_.read_completions().Expect(&requests[i], waiters[i].sink()), kStatusSuccess);
  }
  std::vector<int> order(kReads);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(12345));

  std::atomic<int> next{0};
  std::vector<std::thread> io;
  for (int t = 0; t < kIoThreads; ++t) {
    io.emplace_back([&] {
      for (int k; (k = next.fetch_add(1)) < kReads;) {
        int i = order[k];
        uint32_t word = static_cast<uint32_t>(i) * 2654435761u;
        StatusBlock status = {i % 10 == 0 ? kStatusCancelled : kStatusSuccess, sizeof word};
        plugin_side_->Complete(&requests[i], &status, i % 10 == 0 ? nullptr : &word);
      }
    });
  }
  for (int i = 0; i < kReads; ++i) {
    ReadOutcome outcome;
    ASSERT_TRUE(waiters[i].Wait(seconds(30), &outcome)) << "read " << i;
    if (i % 10 == 0) {
      EXPECT_EQ(outcome.status, kStatusCancelled);
      EXPECT_FALSE(outcome.has_data);
    } else {
      uint32_t word = static_cast<uint32_t>(i) * 2654435761u;
      ASSERT_EQ(outcome.data.size(), sizeof word);
      EXPECT_EQ(std::memcmp(outcome.data.data(), &word, sizeof word), 0) << "read " << i;
    }
  }
  for (std::thread& t : io) t.join();
  EXPECT_EQ(host_.read_completions().pending(), 0u);
  EXPECT_EQ(host_.read_completions().stray_completions(), 0u);
}

}  // namespace
}  // namespace tarnwick::host
