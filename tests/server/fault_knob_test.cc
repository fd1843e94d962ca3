// The fault knobs, each once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "channel/frame_header.h"
#include "server/server_harness.h"

namespace tarnwick::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class FaultKnobTest : public ServerTest {};

TEST_F(FaultKnobTest, DelayHoldsEveryReplyWithoutHoldingUpTheRequestsBehindIt) {
  constexpr int kDelayMs = 500;
  constexpr int kRequests = 8;
  StartServer({"--delay-ms", std::to_string(kDelayMs)});
  RawClient client;
  OpenTunnel(&client);
  std::string batch;
  for (int i = 1; i <= kRequests; ++i) {
    const std::string number = std::to_string(i);
    batch += NamedRequest(i, "echo", "r" + number);
  }
  const auto sent = Clock::now();
  ASSERT_TRUE(client.Send(batch));
  std::set<uint64_t> ids;
  for (int i = 0; i < kRequests; ++i) {
    Frame reply;
    ASSERT_TRUE(client.ReadFrame(&reply));
    EXPECT_GE(Clock::now() - sent, milliseconds(kDelayMs)) << "reply " << i << " came early";
    ids.insert(reply.id);
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kRequests));
  // Delays that held up the reading of later requests would add up to
  // kRequests times the delay; these overlap.
  EXPECT_LT(Clock::now() - sent, milliseconds(kDelayMs * kRequests - 1000));
}

// Five requests are sent so that two are left over when the connection closes. The second
// connection shows that the count starts again for each one.
TEST_F(FaultKnobTest, DropAfterClosesEachConnectionAfterThatManyReplies) {
  StartServer({"--drop-after", "3"});
  for (int connection = 0; connection < 2; ++connection) {
    RawClient client;
    OpenTunnel(&client);
    std::string batch;
    // Request i asks for 1000 bytes at i * 1000, so a reply's id alone tells which bytes it must
    // hold, whatever the order.
    for (int i = 1; i <= 5; ++i) batch += DataRequest(i, alpha_key(), kAlphaSize, i * 1000, 1000);
    ASSERT_TRUE(client.Send(batch));
    for (int i = 0; i < 3; ++i) {
      Frame reply;
      ASSERT_TRUE(client.ReadFrame(&reply)) << "connection " << connection << " reply " << i;
      EXPECT_TRUE(reply.body == Alpha(reply.id * 1000, 1000));
    }
    std::string rest;
    EXPECT_TRUE(client.WaitForClose(&rest));
    EXPECT_EQ(rest, "") << "more than 3 replies on connection " << connection;
  }
}

// Replies are sorted by id into those that were asked for and strangers. The one stranger must
// still carry the body of a real request, whose own id must then be missing.
TEST_F(FaultKnobTest, UnknownIdAtGivesThatReplyAnIdNobodySent) {
  StartServer({"--unknown-id-at", "2"});
  RawClient client;
  OpenTunnel(&client);
  ASSERT_TRUE(client.Send(NamedRequest(1, "echo", "one") + NamedRequest(2, "echo", "two") +
                          NamedRequest(3, "echo", "three")));
  std::set<uint64_t> known;
  std::vector<Frame> strangers;
  for (int i = 0; i < 3; ++i) {
    Frame reply;
    ASSERT_TRUE(client.ReadFrame(&reply));
    if (reply.id >= 1 && reply.id <= 3) {
      known.insert(reply.id);
    } else {
      strangers.push_back(reply);
    }
  }
  ASSERT_EQ(strangers.size(), 1u);
  // Id 0 would not do as an unknown id, since pushed messages carry it.
  EXPECT_NE(strangers[0].id, 0u);
  EXPECT_EQ(strangers[0].fn, 0x10800000u);
  // Only that one reply is touched.
  EXPECT_EQ(known.size(), 2u);
  // Maps the stranger's body back to the id it should have had: "two" gives 2, which must not be
  // among the known ids.
  EXPECT_EQ(known.count(strangers[0].body == "one" ? 1 : strangers[0].body == "two" ? 2 : 3), 0u);
}

TEST_F(FaultKnobTest, CutBodyAtSendsHalfTheBodyOfThatDataReplyThenCloses) {
  StartServer({"--cut-body-at", "2"});
  RawClient client;
  OpenTunnel(&client);
  // The echo is no data reply and does not count.
  ASSERT_TRUE(client.Send(NamedRequest(9, "echo", "e") + DataRequest(1, alpha_key(), kAlphaSize, 0, 131072) +
                          DataRequest(2, alpha_key(), kAlphaSize, 131072, 131072)));
  int whole = 0;
  // Frames are read by hand, header first, because the cut reply announces 131072 bytes and
  // delivers 65536. Which of the two data replies comes second is left open: the first one must be
  // whole and the other one half.
  for (;;) {
    std::string header;
    ASSERT_TRUE(client.Read(16, &header)) << "the cut reply never came";
    const channel::FrameHeader decoded =
        channel::DecodeFrameHeader(reinterpret_cast<const uint8_t*>(header.data()));
    Frame reply;
    reply.length = decoded.length;
    reply.id = decoded.id;
    if (reply.id == 9) {
      ASSERT_TRUE(client.Read(reply.length, &reply.body));
      continue;
    }
    ASSERT_EQ(reply.length, 131072u);
    // Id 1 asked for offset 0 and id 2 for offset 131072.
    const uint64_t offset = (reply.id - 1) * 131072;
    if (whole == 0) {
      ASSERT_TRUE(client.Read(reply.length, &reply.body));
      EXPECT_TRUE(reply.body == Alpha(offset, 131072));
      ++whole;
      continue;
    }
    std::string half;
    // Reads until the server closes, so it checks both the half body and the close.
    ASSERT_TRUE(client.ReadToEnd(&half));
    EXPECT_EQ(half.size(), 65536u);
    EXPECT_TRUE(half == Alpha(offset, 65536));
    break;
  }
}

// Builds strings with zero bytes inside, which a plain literal converted to std::string would lose
// from the first zero on.
std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int v : values) bytes.push_back(static_cast<char>(v));
  return bytes;
}

TEST_F(FaultKnobTest, PushSendsItsMessagesWithTheExactBytesAndNeverInsideAReply) {
  StartServer({"--push", "hello=WORLD", "--push", "=raw", "--push-every-ms", "20"});
  // A header of 16 bytes, then the body. The fifth byte is the body's length: 8 bytes up to the
  // end of the padded name, 5 of text and 2 zeros make 15. With the empty name below it is 8 + 3 +
  // 2 = 13.
  const std::string hello = Bytes({0x00, 0x00, 0x80, 0x20, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                   5, 'h', 'e', 'l', 'l', 'o', 0, 0, 'W', 'O', 'R', 'L', 'D', 0, 0});
  const std::string raw = Bytes({0x00, 0x00, 0x80, 0x20, 13, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                 0, 0, 0, 0, 0, 0, 0, 0, 'r', 'a', 'w', 0, 0});
  RawClient client;
  OpenTunnel(&client);
  std::string first;
  // Both messages must be the first bytes on the tunnel, in the order of the command line.
  ASSERT_TRUE(client.Read(hello.size() + raw.size(), &first));
  EXPECT_EQ(first, hello + raw);

  // Large replies while messages keep coming: every frame is whole.
  constexpr int kReads = 6;
  std::string batch;
  for (int i = 1; i <= kReads; ++i) batch += DataRequest(i, alpha_key(), kAlphaSize, 0, kAlphaSize);
  ASSERT_TRUE(client.Send(batch));
  int replies = 0;
  int pushes = 0;
  // Counts replies and not frames, as the number of pushes in between depends on timing.
  while (replies < kReads) {
    Frame frame;
    ASSERT_TRUE(client.ReadFrame(&frame));
    // The requests above use ids from 1, so id 0 can only be a push.
    if (frame.id == 0) {
      EXPECT_TRUE(frame.body == hello.substr(16) || frame.body == raw.substr(16));
      ++pushes;
      continue;
    }
    EXPECT_TRUE(frame.body == alpha_) << "reply " << frame.id;
    ++replies;
  }
  // The first round was read above, so counting starts at a round's beginning. An odd count would
  // mean that a reply came between the two messages of a round.
  EXPECT_EQ(pushes % 2, 0) << "the two messages of a round come together";
}

// Connections live on the I/O threads in turn, the broadcaster on the first:
// with more connections than threads, every one of them still gets every
// round whole, between its replies.
TEST_F(FaultKnobTest, PushReachesConnectionsOnEveryIoThread) {
  // The harness runs the server with four I/O threads.
  StartServer({"--push", "hello=WORLD", "--push-every-ms", "20"});
  const std::string hello = Bytes({0x00, 0x00, 0x80, 0x20, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                   5, 'h', 'e', 'l', 'l', 'o', 0, 0, 'W', 'O', 'R', 'L', 'D', 0, 0});
  constexpr int kConnections = 6;
  RawClient clients[kConnections];
  for (RawClient& client : clients) OpenTunnel(&client);
  for (int c = 0; c < kConnections; ++c) {
    ASSERT_TRUE(clients[c].Send(DataRequest(c + 1, alpha_key(), kAlphaSize, 0, kAlphaSize)));
  }
  for (int c = 0; c < kConnections; ++c) {
    bool replied = false;
    int pushes = 0;
    while (!replied || pushes == 0) {
      Frame frame;
      ASSERT_TRUE(clients[c].ReadFrame(&frame)) << "connection " << c;
      if (frame.id == 0) {
        EXPECT_TRUE(frame.body == hello.substr(16)) << "connection " << c;
        ++pushes;
        continue;
      }
      EXPECT_EQ(frame.id, static_cast<uint64_t>(c + 1));
      EXPECT_TRUE(frame.body == alpha_) << "connection " << c;
      replied = true;
    }
  }
  EXPECT_EQ(server_.child().Stop(std::chrono::seconds(5)), 0);
}

}  // namespace
}  // namespace tarnwick::test
