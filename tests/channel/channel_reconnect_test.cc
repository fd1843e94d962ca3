// The connection under faults: drops, expiry, an unreachable server, bad
// headers and bodies. Every request still ends in exactly one OnReply.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "channel/channel_test_fixture.h"
#include "channel/frame_header.h"
#include "channel/tunnel_connection.h"
#include "channel/socket_endpoint.h"
#include "log/messages.h"
#include "support/eventually.h"

namespace tarnwick::test {
namespace {

using channel::kBlockBufferSize;
using std::chrono::milliseconds;

class ChannelReconnectTest : public ChannelClientTest {
 protected:
  uint32_t Attempts() { return client_->connection_at(0)->attempt_counter(); }
};

TEST_F(ChannelReconnectTest, InFlightRequestsAreWrittenAgainAheadOfWaitingOnes) {
  auto options = TestOptions();
  options.retry_pause_ms = 300;  // room to queue requests while it is down
  StartClient(1, 77, options);
  auto first = AcceptTunnel();
  ASSERT_TRUE(first);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(SubmitList(i), kStatusSuccess);
  std::string sent[3];
  for (auto& bytes : sent) {
    ScriptFrame frame;
    ASSERT_TRUE(first->ReadFrame(&frame));
    bytes = frame.bytes;
  }

  // Down: the connection notices, and cannot connect again for a while.
  server_.StopListening();
  first->Close();
  ASSERT_TRUE(Eventually([&] { return Attempts() >= 2; }, kReplyWait));
  ASSERT_LT(Attempts(), channel::kAttemptLimit);
  ASSERT_EQ(SubmitList(3), kStatusSuccess);
  ASSERT_EQ(SubmitList(4), kStatusSuccess);
  EXPECT_EQ(factory_.reply_count(), 0u);

  ASSERT_TRUE(server_.Listen());
  std::string head;
  auto second = AcceptTunnel(&head);
  ASSERT_TRUE(second);
  EXPECT_EQ(head, CookieHead(77));
  for (uint64_t id = 1; id <= 5; ++id) {
    ScriptFrame frame;
    ASSERT_TRUE(second->ReadFrame(&frame));
    EXPECT_EQ(frame.header.id, id);
    if (id <= 3) {
      EXPECT_EQ(frame.bytes, sent[id - 1]);
    }
  }
  for (uint64_t id = 1; id <= 5; ++id) ASSERT_TRUE(second->WriteFrame(0xFF, id, ""));
  ASSERT_TRUE(factory_.WaitForReplies(5));
  EXPECT_TRUE(second->Quiet(milliseconds(100)));
  for (uint64_t id = 1; id <= 5; ++id) {
    auto got = factory_.RepliesFor(id);
    ASSERT_EQ(got.size(), 1u) << id;
    EXPECT_EQ(got[0].status, kStatusNoData);
  }
}

TEST_F(ChannelReconnectTest, RequestsOlderThanTheExpiryFailInsteadOfBeingWrittenAgain) {
  auto options = TestOptions();
  options.request_expiry_ms = 300;
  StartClient(1, 77, options);
  auto first = AcceptTunnel();
  ASSERT_TRUE(first);
  ASSERT_EQ(SubmitList(), kStatusSuccess);
  ASSERT_EQ(SubmitList(), kStatusSuccess);
  ScriptFrame frame;
  ASSERT_TRUE(first->ReadFrame(&frame));
  ASSERT_TRUE(first->ReadFrame(&frame));
  std::this_thread::sleep_for(milliseconds(400));
  first->Close();

  ASSERT_TRUE(factory_.WaitForReplies(2));
  for (const Completion& c : factory_.replies()) {
    EXPECT_EQ(static_cast<uint32_t>(c.status), static_cast<uint32_t>(kStatusRequestExpired));
    EXPECT_NE(c.connection, nullptr);
  }
  auto second = AcceptTunnel();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->Quiet(milliseconds(200)));
  // A fresh request goes through as usual.
  ASSERT_EQ(SubmitList(), kStatusSuccess);
  ASSERT_TRUE(second->ReadFrame(&frame));
  EXPECT_EQ(frame.header.id, 3u);
  EXPECT_EQ(factory_.reply_count(), 2u);

  char line[128];
  std::snprintf(line, sizeof(line), log::msg::kConnRequestExpired, 1ull,
                reinterpret_cast<size_t>(client_->connection_at(0).get()));
  EXPECT_NE(TestLogText().find(line), std::string::npos);
}

TEST_F(ChannelReconnectTest, AnUnreachableServerMakesTheConnectionRefuseRequestsAtTheLimit) {
  const uint16_t port = ClosedLoopbackPort();
  auto options = TestOptions();
  options.retry_pause_ms = 150;  // slow enough that a loaded machine still submits below the limit
  options.request_expiry_ms = 1000;
  StartClientFor(LoopbackAddress(port), 1, 77, options);

  // Submit while the attempts rise: below the limit requests wait; from the
  // attempt that reaches it on they fail at once, on this thread.
  int queued = 0;
  int refused = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (refused < 3 && std::chrono::steady_clock::now() < deadline) {
    const uint32_t before = Attempts();
    const size_t replies_before = factory_.reply_count();
    ASSERT_EQ(SubmitList(), kStatusSuccess);
    const uint32_t after = Attempts();
    const auto got = factory_.replies();
    bool answered_here = false;
    for (size_t i = replies_before; i < got.size(); ++i) {
      if (got[i].thread == std::this_thread::get_id()) {
        answered_here = true;
        EXPECT_EQ(static_cast<uint32_t>(got[i].status),
                  static_cast<uint32_t>(kStatusConnectionUnusable));
        EXPECT_NE(got[i].connection, nullptr);
        EXPECT_EQ(got[i].send_time, 0u);
      }
    }
    if (before >= channel::kAttemptLimit) {
      EXPECT_TRUE(answered_here) << before;
    }
    if (after < channel::kAttemptLimit) {
      EXPECT_FALSE(answered_here) << after;
    }
    answered_here ? ++refused : ++queued;
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_EQ(refused, 3);
  ASSERT_GT(queued, 0);

  // The waiting ones expire at the next attempt after their time is up.
  ASSERT_TRUE(factory_.WaitForReplies(static_cast<size_t>(queued + refused)));
  int expired = 0;
  for (const Completion& c : factory_.replies()) {
    if (c.status == kStatusRequestExpired) ++expired;
  }
  EXPECT_EQ(expired, queued);

  // The first handshake resets the counter: requests are taken again.
  ScriptServer server(port);
  ASSERT_TRUE(server.ok());
  auto conn = server.Accept();
  ASSERT_TRUE(conn);
  std::string head;
  ASSERT_TRUE(conn->ReadUpgrade(&head));
  ASSERT_TRUE(Eventually([&] { return Attempts() == 0; }, kReplyWait));
  ASSERT_EQ(SubmitList(), kStatusSuccess);
  ScriptFrame frame;
  ASSERT_TRUE(conn->ReadFrame(&frame));
  ASSERT_TRUE(conn->WriteFrame(0xFF, frame.header.id, ""));
  ASSERT_TRUE(factory_.WaitForReplies(static_cast<size_t>(queued + refused + 1)));
  EXPECT_EQ(factory_.RepliesFor(frame.header.id).at(0).status, kStatusNoData);
}

TEST_F(ChannelReconnectTest, AnIPv6ServerAddressNeverConnectsAndKeepsRetrying) {
  boost::asio::ip::tcp::endpoint v6(boost::asio::ip::address_v6::loopback(), server_.port());
  StartClientFor(channel::FromEndpoint(v6), 1);
  ASSERT_TRUE(Eventually([&] { return Attempts() >= 4; }, kReplyWait));
  EXPECT_FALSE(server_.Accept(milliseconds(100)));
  // Requests wait (and would expire); none goes anywhere.
  ASSERT_EQ(SubmitList(), kStatusSuccess);
  client_->Stop();
  ASSERT_EQ(factory_.reply_count(), 1u);
  EXPECT_EQ(factory_.replies()[0].status, kStatusCancelled);
}

// A connect that never completes is given up at the connect limit and
// counts as a failed attempt: the pause, then the next one.
TEST_F(ChannelReconnectTest, AConnectThatHangsIsGivenUpAtTheConnectLimit) {
  // One connection waits to be accepted; the client's then hang unanswered.
  ScriptServer full(0, 0);
  ASSERT_TRUE(full.ok());
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket waiting(io);
  boost::system::error_code error;
  waiting.connect({boost::asio::ip::address_v4::loopback(), full.port()}, error);
  ASSERT_FALSE(error) << error.message();

  auto options = TestOptions();
  options.connect_limit_ms = 200;
  options.retry_pause_ms = 50;
  StartClientFor(full.address(), 1, 77, options);
  ASSERT_TRUE(Eventually([&] { return Attempts() >= 3; }, kReplyWait));

  const std::string format = log::msg::kConnConnectFailed;
  const std::string failed =
      Printf(format.substr(0, format.find("%u")).c_str(), "127.0.0.1", full.port());
  EXPECT_NE(TestLogText().find(failed), std::string::npos) << TestLogText();

  // Once the queue has room, an attempt gets through and the counter resets.
  ASSERT_TRUE(full.Accept());
  auto conn = full.Accept();
  ASSERT_TRUE(conn);
  std::string head;
  ASSERT_TRUE(conn->ReadUpgrade(&head));
  EXPECT_EQ(head, CookieHead(77));
  ASSERT_TRUE(Eventually([&] { return Attempts() == 0; }, kReplyWait));
}

// Bytes that no reply can begin with: the connection is dropped without
// reading further, and the requests in flight are written again.
struct BadHeaderCase {
  const char* name;
  std::string bytes;
};

class ChannelBadHeaderTest : public ChannelClientTest,
                             public testing::WithParamInterface<BadHeaderCase> {};

TEST_P(ChannelBadHeaderTest, DropsTheConnectionAndWritesTheRequestsAgain) {
  StartClient(1);
  auto first = AcceptTunnel();
  ASSERT_TRUE(first);
  ASSERT_EQ(SubmitList(), kStatusSuccess);
  ASSERT_EQ(SubmitList(), kStatusSuccess);
  std::string sent[2];
  for (auto& bytes : sent) {
    ScriptFrame frame;
    ASSERT_TRUE(first->ReadFrame(&frame));
    bytes = frame.bytes;
  }
  // A good reply first: it is delivered, and its request not written again.
  ASSERT_TRUE(first->WriteFrame(0xFF, 1, ""));
  ASSERT_TRUE(factory_.WaitForReplies(1));
  ASSERT_TRUE(first->Write(GetParam().bytes));
  EXPECT_TRUE(first->WaitClosed());
  // The line names what came instead of a reply.
  const channel::FrameHeader bad =
      channel::DecodeFrameHeader(reinterpret_cast<const uint8_t*>(GetParam().bytes.data()));
  const std::string line =
      Printf(log::msg::kRecvUnknownHeader, static_cast<unsigned long long>(bad.id), bad.fn,
             "127.0.0.1", server_.port(), reinterpret_cast<size_t>(client_->connection_at(0).get()));
  EXPECT_NE(TestLogText().find(line + "\r\n"), std::string::npos) << line;

  auto second = AcceptTunnel();
  ASSERT_TRUE(second);
  ScriptFrame frame;
  ASSERT_TRUE(second->ReadFrame(&frame));
  EXPECT_EQ(frame.bytes, sent[1]);
  EXPECT_TRUE(second->Quiet(milliseconds(100)));
  ASSERT_TRUE(second->WriteFrame(0xFF, 2, ""));
  ASSERT_TRUE(factory_.WaitForReplies(2));
  EXPECT_EQ(factory_.RepliesFor(1).size(), 1u);
  EXPECT_EQ(factory_.RepliesFor(2).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    BadHeaders, ChannelBadHeaderTest,
    testing::Values(
        BadHeaderCase{"UnknownId", Frame(0xFF, 12345, "")},
        BadHeaderCase{"DuplicateReply", Frame(0xFF, 1, "")},
        BadHeaderCase{"HttpStatusLine", "HTTP/1.1 101 Switching Protocols\r\n\r\n"},
        BadHeaderCase{"IdZeroWithoutMf80", Frame(0x000C0000, 0, "body")}),
    [](const testing::TestParamInfo<BadHeaderCase>& info) { return info.param.name; });

// A body that cannot be had: the request fails, its buffer goes back before
// the failure is reported, and the connection starts over.
struct BodyCase {
  const char* name;
  uint32_t size_word;
  uint32_t total_length;  // announced in the header
  uint32_t sent;          // body bytes actually sent before the close
  bool fail_buffers;
  Status status;
  std::vector<std::string> events;  // of the failing request
};

class ChannelBodyTest : public ChannelClientTest, public testing::WithParamInterface<BodyCase> {};

TEST_P(ChannelBodyTest, FailsTheRequestAndReconnects) {
  const BodyCase c = GetParam();
  const size_t log_start = TestLogText().size();
  factory_.set_fail_block_buffers(c.fail_buffers);
  StartClient(1);
  auto first = AcceptTunnel();
  ASSERT_TRUE(first);
  ASSERT_EQ(SubmitData(c.size_word), kStatusSuccess);
  ASSERT_EQ(SubmitList(), kStatusSuccess);
  ScriptFrame frame;
  ASSERT_TRUE(first->ReadFrame(&frame));
  ASSERT_TRUE(first->ReadFrame(&frame));
  const std::string sent_list = frame.bytes;

  ASSERT_TRUE(first->WriteHeader(0x00030000, c.total_length, 1));
  ASSERT_TRUE(first->Write(std::string(c.sent, 'b')));
  if (c.sent < c.total_length && c.sent != 0) first->Close();

  ASSERT_TRUE(factory_.WaitForReplies(1));
  const Completion got = factory_.replies()[0];
  EXPECT_EQ(got.id, 1u);
  EXPECT_EQ(static_cast<uint32_t>(got.status), static_cast<uint32_t>(c.status));
  EXPECT_FALSE(got.had_data);
  EXPECT_EQ(got.length, 0u);
  EXPECT_EQ(factory_.events(), c.events);
  EXPECT_EQ(factory_.blocks_out(), 0u);
  EXPECT_EQ(factory_.bad_frees(), 0u);
  const size_t conn = reinterpret_cast<size_t>(client_->connection_at(0).get());
  std::string line;
  if (c.fail_buffers) {
    line = Printf(log::msg::kRecvNoBodyBuffer, static_cast<unsigned char>(kRequestTypeData), 1ull,
                  c.total_length, c.size_word, conn);
  } else {
    // The error differs by how the body ended; the line's start does not.
    const std::string format = log::msg::kRecvBodyFailed;
    line = Printf(format.substr(0, format.find("%u,%s")).c_str(), 1ull, "127.0.0.1",
                  server_.port());
  }
  EXPECT_TRUE(Eventually([&] { return TestLogText().find(line, log_start) != std::string::npos; },
                         kReplyWait))
      << line;

  // The other request is written again on the new connection.
  EXPECT_TRUE(first->WaitClosed());
  auto second = AcceptTunnel();
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->ReadFrame(&frame));
  EXPECT_EQ(frame.bytes, sent_list);
  ASSERT_TRUE(second->WriteFrame(0xFF, 2, ""));
  ASSERT_TRUE(factory_.WaitForReplies(2));
  EXPECT_EQ(factory_.RepliesFor(1).size(), 1u);
  EXPECT_EQ(factory_.RepliesFor(2).at(0).status, kStatusNoData);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, ChannelBodyTest,
    testing::Values(
        BodyCase{"BlockBodyCut", 0, kBlockBufferSize, 1000, false, kStatusBodyReadFailed,
                 {"alloc", "free", "reply 1"}},
        BodyCase{"HeapBodyCut", 96, 5000, 1000, false, kStatusBodyReadFailed, {"reply 1"}},
        BodyCase{"BlockBodyTooLong", 0, kBlockBufferSize + 1, 0, false, kStatusBodyReadFailed,
                 {"reply 1"}},
        BodyCase{"NoBlockBuffer", 0, 4096, 0, true, kStatusInsufficientResources, {"reply 1"}}),
    [](const testing::TestParamInfo<BodyCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tarnwick::test
