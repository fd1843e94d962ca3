// The channel client's start and stop, and what Submit and SubmitNamed take.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "channel/channel_test_fixture.h"
#include "channel/tunnel_connection.h"
#include "support/eventually.h"

namespace tarnwick::test {
namespace {

using channel::kBlockBufferSize;
using std::chrono::milliseconds;

// Drives the channel client against a scripted server to pin down which requests it refuses by
// return value and which it accepts and later cancels. A refused request gives an error status and
// no OnReply, while an accepted one returns success and its outcome goes to the factory, which
// records it for the checks. The lifecycle tests put requests into known states by reading or
// withholding bytes on the server side, then call Stop and count the replies. With two
// connections, odd and even ids travel separately, so a test can stall either side.
struct NamedCase {
  const char* label;
  size_t name_length;  // a name of this many 'n'
  bool null_name;
  uint32_t size_word;
  Status result;
};

class SubmitNamedTest : public ChannelClientTest, public testing::WithParamInterface<NamedCase> {};

TEST_P(SubmitNamedTest, ChecksItsArgumentsBeforeAnythingIsSent) {
  const NamedCase c = GetParam();
  StartClient(1);
  auto conn = AcceptTunnel();
  ASSERT_TRUE(conn);
  TestRecord& record =
      Keep(MakeRecord(kRequestTypePluginMessage, kMessageKindChannel, 0, c.size_word, 0));
  const std::string name(c.name_length, 'n');
  EXPECT_EQ(client_->SubmitNamed(&record.header, c.null_name ? nullptr : name.c_str(), "d", 1),
            c.result);
  if (c.result != kStatusSuccess) {
    // A refusal shows only in the return value: no bytes go out and OnReply is not called.
    EXPECT_TRUE(conn->Quiet(milliseconds(100)));
    EXPECT_EQ(factory_.reply_count(), 0u);
    return;
  }
  ScriptFrame frame;
  ASSERT_TRUE(conn->ReadFrame(&frame));
  // The name part is rounded to a multiple of 8. For 250, 259 is cut to 256, so the data starts at
  // payload offset 264 and the header announces 1 + 256 + 10 = 267.
  const size_t p = (c.name_length + 9) & ~size_t{7};
  EXPECT_EQ(frame.header.length, 1 + p + 10);
  EXPECT_EQ(static_cast<uint8_t>(frame.payload[8]), c.name_length);
  EXPECT_EQ(frame.payload.substr(9, c.name_length), name);
  EXPECT_EQ(frame.payload.substr(8 + p, 1), "d");
}

// The names of 250 and 251 both round to 256, so the refusal of 251 is a limit on the name itself
// and not on its padded size.
INSTANTIATE_TEST_SUITE_P(
    Arguments, SubmitNamedTest,
    testing::Values(NamedCase{"Name250", 250, false, 32, kStatusSuccess},
                    NamedCase{"Name251", 251, false, 32, kHresultInvalidArgument},
                    NamedCase{"SizeWordZero", 4, false, 0, kHresultInvalidArgument},
                    NamedCase{"NullName", 0, true, 32, kHresultInvalidArgument}),
    [](const testing::TestParamInfo<NamedCase>& info) { return info.param.label; });

TEST_F(ChannelClientTest, ADataRequestWithoutParameterBlockIsRefused) {
  StartClient(1);
  TestRecord& record = Keep(MakeRecord(kRequestTypeData, 0, 0, 0, 0));
  EXPECT_EQ(client_->Submit(&record.header, nullptr, nullptr), kHresultInvalidArgument);
  const uint8_t odd[4] = {3, 0, 0, 0};  // not a multiple of 4
  EXPECT_EQ(client_->Submit(&record.header, odd, nullptr), kHresultInvalidArgument);
  EXPECT_EQ(factory_.reply_count(), 0u);
}

TEST_F(ChannelClientTest, StopBeforeStartAndASecondStopDoNothing) {
  // Built by hand instead of through StartClient, because Stop has to run here on a client that
  // was never started.
  client_ = std::make_unique<channel::tcp_client>(&factory_, server_.address(), 1, 2,
                                                  TestOptions());
  factory_.Attach(client_.get());
  client_->Stop();
  // Not started: a request is completed at once, cancelled.
  ASSERT_EQ(SubmitList(), kStatusSuccess);
  ASSERT_EQ(factory_.reply_count(), 1u);
  EXPECT_EQ(factory_.replies()[0].status, kStatusCancelled);

  ASSERT_EQ(client_->Start(), kStatusSuccess);
  auto conn = AcceptTunnel();
  ASSERT_TRUE(conn);
  ASSERT_EQ(SubmitList(), kStatusSuccess);
  ScriptFrame frame;
  ASSERT_TRUE(conn->ReadFrame(&frame));
  // The request cancelled before the start used up id 1, so the first one on the wire is 2.
  EXPECT_EQ(frame.header.id, 2u);
  client_->Stop();
  client_->Stop();
  // One reply from before the start and one for request 2. A second Stop that reported again would
  // make it three.
  ASSERT_EQ(factory_.reply_count(), 2u);
  EXPECT_EQ(factory_.replies()[1].status, kStatusCancelled);
}

TEST_F(ChannelClientTest, SubmitAfterStopCompletesOnTheCallingThread) {
  StartClient(2);
  client_->Stop();
  ASSERT_EQ(SubmitData(0), kStatusSuccess);
  ASSERT_EQ(client_->SubmitNamed(&NamedRecord().header, "echo", nullptr, 0), kStatusSuccess);
  // Read without waiting: both calls must have run OnReply before they returned, which the thread
  // id below confirms.
  const auto got = factory_.replies();
  ASSERT_EQ(got.size(), 2u);
  for (const Completion& c : got) {
    EXPECT_EQ(c.status, kStatusCancelled);
    EXPECT_EQ(c.connection, nullptr);
    EXPECT_EQ(c.thread, std::this_thread::get_id());
  }
}

// Everything the client holds when it stops: requests queued behind a write
// that cannot finish, requests in flight, and one whose body is being read.
TEST_F(ChannelClientTest, StopCompletesEveryOutstandingRequestOnceCancelled) {
  StartClient(4);
  // Two connections are needed, since the test stalls reading on the odd one and writing on the
  // even one.
  ASSERT_EQ(client_->connection_count(), 2u);
  std::unique_ptr<ScriptConnection> conns[2];
  ASSERT_NO_FATAL_FAILURE(AcceptTwoTunnels(conns));
  ScriptConnection& even = *conns[0];
  ScriptConnection& odd = *conns[1];

  ASSERT_EQ(SubmitData(0), kStatusSuccess);  // 1: its body is being read
  ASSERT_EQ(SubmitList(), kStatusSuccess);   // 2: in flight
  ScriptFrame frame;
  ASSERT_TRUE(odd.ReadFrame(&frame));
  ASSERT_EQ(frame.header.id, 1u);
  ASSERT_TRUE(even.ReadFrame(&frame));
  ASSERT_EQ(frame.header.id, 2u);
  // Announces a whole block but sends 100 bytes, so the body read stays open until Stop ends it.
  ASSERT_TRUE(odd.WriteHeader(0x00030000, kBlockBufferSize, 1));
  ASSERT_TRUE(odd.Write(std::string(100, 'x')));
  // A block buffer handed out proves that the client has taken the header and begun on the body.
  // Without this wait, request 1 might still count as merely in flight.
  ASSERT_TRUE(Eventually([&] { return factory_.blocks_out() == 1; }, kReplyWait));

  ASSERT_EQ(SubmitList(), kStatusSuccess);  // 3: in flight behind the body
  ASSERT_TRUE(odd.ReadFrame(&frame));
  ASSERT_EQ(frame.header.id, 3u);
  // 4: a write far larger than the socket buffers, which nobody reads.
  const std::string big(32u << 20, 'B');
  // Id 4 goes to the even connection, where nobody reads any more. The write cannot finish, so 6
  // and 8 stay queued behind it while 5 and 7 still go out on the odd one.
  ASSERT_EQ(client_->SubmitNamed(&NamedRecord().header, "big", big.data(),
                                 static_cast<uint32_t>(big.size())),
            kStatusSuccess);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(SubmitList(), kStatusSuccess);  // 5 to 8
  ASSERT_TRUE(odd.ReadFrame(&frame));
  ASSERT_EQ(frame.header.id, 5u);
  ASSERT_TRUE(odd.ReadFrame(&frame));
  ASSERT_EQ(frame.header.id, 7u);
  EXPECT_EQ(factory_.reply_count(), 0u);

  const auto before = std::chrono::steady_clock::now();
  client_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));

  const auto got = factory_.replies();
  // No wait comes first: the replies must be complete when Stop returns.
  ASSERT_EQ(got.size(), 8u);
  std::set<uint64_t> ids;
  for (const Completion& c : got) {
    // Eight replies with eight distinct ids mean that none was reported twice and none was left
    // out.
    ids.insert(c.id);
    EXPECT_EQ(c.status, kStatusCancelled) << c.id;
    EXPECT_EQ(c.connection, nullptr) << c.id;
    // This holds for request 1 too, although 100 bytes of its body arrived: a partial body is not
    // handed over.
    EXPECT_FALSE(c.had_data) << c.id;
  }
  EXPECT_EQ(ids.size(), 8u);
  EXPECT_EQ(factory_.blocks_out(), 0u);
  EXPECT_EQ(factory_.bad_frees(), 0u);

  ASSERT_EQ(SubmitList(), kStatusSuccess);
  ASSERT_EQ(factory_.reply_count(), 9u);
  EXPECT_EQ(factory_.replies()[8].status, kStatusCancelled);
}

// I/O threads are inside OnReply, waiting for a request whose body is being
// read: with one context for all threads, all four of them; with a context
// per thread, the other connection's one. Stop must finish that request
// without waiting for them.
TEST_F(ChannelClientTest, StopDoesNotWaitForThreadsBlockedOnWhatItCancels) {
  StartClient(4);
  std::unique_ptr<ScriptConnection> conns[2];
  ASSERT_NO_FATAL_FAILURE(AcceptTwoTunnels(conns));
  ScriptConnection& even = *conns[0];
  ScriptConnection& odd = *conns[1];

  std::mutex mutex;
  std::condition_variable changed;
  bool held_done = false;
  int blocked = 0;
  bool timed_out = false;
  factory_.set_on_reply([&](const Completion& c) {
    std::unique_lock<std::mutex> hold(mutex);
    if (c.id == 1) {
      held_done = true;
      changed.notify_all();
      return;
    }
    // Only successful replies wait, as the cache's completions do.
    if (c.connection == nullptr) return;
    ++blocked;
    changed.notify_all();
    if (!changed.wait_for(hold, std::chrono::seconds(30), [&] { return held_done; })) {
      timed_out = true;
    }
  });

  ASSERT_EQ(SubmitData(0), kStatusSuccess);  // 1, odd
  ScriptFrame frame;
  ASSERT_TRUE(odd.ReadFrame(&frame));
  ASSERT_TRUE(odd.WriteHeader(0x00030000, kBlockBufferSize, 1));
  ASSERT_TRUE(odd.Write(std::string(10, 'x')));
  ASSERT_TRUE(Eventually([&] { return factory_.blocks_out() == 1; }, kReplyWait));

  // Four replies on the other connection take the threads that serve it.
  // Its frames are all read first: a held thread may be the one that writes
  // the next.
  const bool shared_context = client_->context_count() == 1;
  const int holdable = shared_context ? 4 : 1;
  for (int i = 0; i < 8; ++i) ASSERT_EQ(SubmitList(), kStatusSuccess);  // 2 to 9
  for (uint64_t id = 2; id <= 8; id += 2) {
    ASSERT_TRUE(even.ReadFrame(&frame));
    ASSERT_EQ(frame.header.id, id);
  }
  for (uint64_t id = 2; id <= 8; id += 2) ASSERT_TRUE(even.WriteFrame(0xFF, id, ""));
  {
    std::unique_lock<std::mutex> hold(mutex);
    ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(10),
                                 [&] { return blocked == holdable; }));
  }

  const auto before = std::chrono::steady_clock::now();
  client_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  {
    std::lock_guard<std::mutex> hold(mutex);
    EXPECT_TRUE(held_done);
    EXPECT_FALSE(timed_out);
  }
  const auto first = factory_.RepliesFor(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].status, kStatusCancelled);
  EXPECT_EQ(first[0].connection, nullptr);
  // The replies the held threads took answered (2, 4, 6, 8 on one shared
  // context, 2 alone on its own); every other request cancelled; each once.
  ASSERT_EQ(factory_.reply_count(), 9u);
  for (uint64_t id = 2; id <= 9; ++id) {
    const auto got = factory_.RepliesFor(id);
    ASSERT_EQ(got.size(), 1u) << id;
    const bool answered = id % 2 == 0 && (shared_context || id == 2);
    EXPECT_EQ(got[0].status, answered ? kStatusNoData : kStatusCancelled) << id;
  }
  EXPECT_EQ(factory_.blocks_out(), 0u);
}

}  // namespace
}  // namespace tarnwick::test
