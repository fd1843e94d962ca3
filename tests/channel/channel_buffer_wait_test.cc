// A reply body waiting for a block buffer: the connection asks its buffer
// source without waiting, tries again on a timer, and gives up after the
// source's last attempt; meanwhile its I/O thread goes on with other work.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "channel/block_buffer_source.h"
#include "channel/channel_test_fixture.h"
#include "log/messages.h"
#include "support/eventually.h"

namespace tarnwick::test {
namespace {

using Clock = std::chrono::steady_clock;

// Fails its first `failures` attempts, then hands out the fake factory's
// buffers; records when each attempt came.
class ScriptedBuffers : public channel::BlockBufferSource {
 public:
  ScriptedBuffers(FakeFactory* factory, uint32_t failures, channel::BlockBufferRetry retry)
      : factory_(factory), failures_(failures), retry_(retry) {}

  uint8_t* TryAllocBlockBuffer() override {
    std::lock_guard<std::mutex> hold(mutex_);
    attempts_.push_back(Clock::now());
    if (attempts_.size() <= failures_) return nullptr;
    return static_cast<uint8_t*>(factory_->AllocBlockBuffer());
  }
  channel::BlockBufferRetry block_buffer_retry() const override { return retry_; }

  std::vector<Clock::time_point> attempts() {
    std::lock_guard<std::mutex> hold(mutex_);
    return attempts_;
  }

 private:
  FakeFactory* const factory_;
  const uint32_t failures_;
  const channel::BlockBufferRetry retry_;
  std::mutex mutex_;
  std::vector<Clock::time_point> attempts_;
};

struct RetryCase {
  const char* name;
  uint32_t failures;
  uint32_t attempts;  // the source's attempts, then the outcome
  Status status;
};

class BufferRetryTest : public ChannelClientTest, public testing::WithParamInterface<RetryCase> {};

TEST_P(BufferRetryTest, TriesAgainAfterEachPauseThenGivesUp) {
  const RetryCase c = GetParam();
  constexpr uint32_t kPauseMs = 40;
  ScriptedBuffers buffers(&factory_, c.failures, {3, kPauseMs});
  channel::ChannelOptions options = TestOptions();
  options.block_buffers = &buffers;
  const size_t log_start = TestLogText().size();
  StartClient(1, 77, options);
  auto conn = AcceptTunnel();
  ASSERT_TRUE(conn);
  ASSERT_EQ(SubmitData(0), kStatusSuccess);
  ScriptFrame frame;
  ASSERT_TRUE(conn->ReadFrame(&frame));
  const std::string body(4096, 'q');
  ASSERT_TRUE(conn->WriteFrame(0x00030000, 1, body));

  ASSERT_TRUE(factory_.WaitForReplies(1));
  const Completion got = factory_.replies()[0];
  EXPECT_EQ(static_cast<uint32_t>(got.status), static_cast<uint32_t>(c.status));
  EXPECT_NE(got.connection, nullptr);
  const auto attempts = buffers.attempts();
  ASSERT_EQ(attempts.size(), c.attempts);
  for (size_t i = 1; i < attempts.size(); ++i) {
    EXPECT_GE(attempts[i] - attempts[i - 1], std::chrono::milliseconds(kPauseMs)) << i;
  }
  if (c.status == kStatusSuccess) {
    EXPECT_EQ(got.data, body);
    EXPECT_EQ(got.body_time != 0, true);
  } else {
    EXPECT_FALSE(got.had_data);
    EXPECT_EQ(got.body_time, 0u);
    const size_t at = reinterpret_cast<size_t>(client_->connection_at(0).get());
    const std::string line =
        Printf(log::msg::kRecvNoBodyBuffer, static_cast<unsigned char>(kRequestTypeData), 1ull,
               static_cast<unsigned>(body.size()), 0u, at);
    EXPECT_TRUE(Eventually(
        [&] { return TestLogText().find(line, log_start) != std::string::npos; }, kReplyWait))
        << line;
    // The body was never read: the stream is given up.
    EXPECT_TRUE(conn->WaitClosed());
  }
  EXPECT_EQ(factory_.RepliesFor(1).size(), 1u);
  client_->Stop();
  EXPECT_EQ(factory_.blocks_out(), 0u);
  EXPECT_EQ(factory_.bad_frees(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, BufferRetryTest,
    testing::Values(RetryCase{"FirstAttempt", 0, 1, kStatusSuccess},
                    RetryCase{"LastAttempt", 2, 3, kStatusSuccess},
                    RetryCase{"NoneLeft", 3, 3, kStatusInsufficientResources}),
    [](const testing::TestParamInfo<RetryCase>& info) { return info.param.name; });

// One I/O thread: while a reply waits out a long pause for its buffer, the
// same thread still writes the requests queued behind, and Stop ends the
// wait at once with the request cancelled.
TEST_F(ChannelClientTest, AWaitForABufferLeavesTheThreadFree) {
  ScriptedBuffers buffers(&factory_, 1000, {2, 600000});
  channel::ChannelOptions options = TestOptions();
  options.block_buffers = &buffers;
  StartClient(1, 77, options);
  auto conn = AcceptTunnel();
  ASSERT_TRUE(conn);
  ASSERT_EQ(SubmitData(0), kStatusSuccess);
  ScriptFrame frame;
  ASSERT_TRUE(conn->ReadFrame(&frame));
  ASSERT_TRUE(conn->WriteFrame(0x00030000, 1, std::string(4096, 'q')));
  ASSERT_TRUE(Eventually([&] { return buffers.attempts().size() == 1; }, kReplyWait));

  // The first is written from here, each later one from the completion of
  // the write before it, on the I/O thread.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(SubmitList(), kStatusSuccess);
  for (uint64_t id = 2; id <= 5; ++id) {
    ASSERT_TRUE(conn->ReadFrame(&frame)) << id;
    EXPECT_EQ(frame.header.id, id);
  }
  EXPECT_EQ(factory_.reply_count(), 0u);

  client_->Stop();
  ASSERT_EQ(factory_.reply_count(), 5u);
  for (uint64_t id = 1; id <= 5; ++id) {
    const auto got = factory_.RepliesFor(id);
    ASSERT_EQ(got.size(), 1u) << id;
    EXPECT_EQ(got[0].status, kStatusCancelled) << id;
  }
  EXPECT_EQ(buffers.attempts().size(), 1u);
  EXPECT_EQ(factory_.blocks_out(), 0u);
}

}  // namespace
}  // namespace tarnwick::test
