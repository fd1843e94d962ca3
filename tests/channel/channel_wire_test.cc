// The channel client on the wire: the frames it writes, the upgrade heads,
// how replies become statuses, unsolicited messages, pipelining, and how
// requests are spread over the connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "channel/channel_test_fixture.h"
#include "channel/reply_context.h"
#include "channel/tunnel_connection.h"
#include "log/messages.h"
#include "platform/clock.h"

namespace tarnwick::test {
namespace {

using channel::kBlockBufferSize;
using channel::ReplyContext;

// A string literal would end at its first NUL, so runs of zero bytes are built by count instead.
std::string Zeros(size_t n) { return std::string(n, '\0'); }

std::string Bytes(const void* data, size_t n) {
  return std::string(static_cast<const char*>(data), n);
}

class ChannelWireTest : public ChannelClientTest {};

// All six requests go over one connection, so their frames can be read back in the order of
// submission, with ids 1 to 6, and compared whole, header included.
TEST_F(ChannelWireTest, FramesOfAllThreeLayoutsAreWrittenByteForByte) {
  StartClient(1);
  auto conn = AcceptTunnel();
  ASSERT_TRUE(conn);

  // A: a data request, rotated header word, parameter and read parameters.
  uint8_t key[20];
  // The key bytes run from 0xA0 to 0xB3, all different, so a shifted or cut key changes the frame.
  for (int i = 0; i < 20; ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
  TestRecord& data = Keep(MakeRecord(kRequestTypeData, kFetchOriginReadAhead, 0x0110, 0,
                                     0x1122334455667788ull));
  const ReadBlock block = MakeReadBlock(0x20000, 0x40000, key);
  // The text passed here must not show up: the expected payload is the 8-byte parameter and the 44
  // block bytes, 52 in all.
  ASSERT_EQ(client_->Submit(&data.header, block.bytes, "never sent"), kStatusSuccess);

  // B: a list request with a parameter block and a text, and one with neither.
  TestRecord& list = Keep(MakeRecord(kRequestTypeList, 9, 0x7777, 72, 0x0000000500000007ull));
  // Submit is given no length for the block. The first byte, 8, equals the block's size, and all 8
  // bytes are expected in the frame, followed by the text without a terminator. The record's 9 and
  // 0x7777 do not reach the header word, which is 0x000C0200.
  const uint8_t small_block[8] = {8, 1, 2, 3, 4, 5, 6, 7};
  ASSERT_EQ(client_->Submit(&list.header, small_block, "abc"), kStatusSuccess);
  // With neither block nor text the payload shrinks to the 8-byte parameter, 42.
  TestRecord& bare = Keep(MakeRecord(0x21, 0, 0, 72, 42));
  ASSERT_EQ(client_->Submit(&bare.header, nullptr, nullptr), kStatusSuccess);

  // C: named messages, with a short name, an empty one and one of 7 bytes.
  TestRecord& named =
      Keep(MakeRecord(kRequestTypePluginMessage, kMessageKindChannel, 0x0001, 80, 99));
  // The name goes out as a length byte, the text and at least one zero, filled up to a multiple of
  // 8: "echo" takes 1+4+3 = 8 bytes, the empty name 8, and "seven77" 1+7+8 = 16, since its 8 bytes
  // leave no room for the zero. Two zero bytes follow the data. The record's parameter, 99, is not
  // sent; zeros stand in its place.
  ASSERT_EQ(client_->SubmitNamed(&named.header, "echo", "hello", 5), kStatusSuccess);
  ASSERT_EQ(client_->SubmitNamed(&named.header, "", "xy", 2), kStatusSuccess);
  ASSERT_EQ(client_->SubmitNamed(&named.header, "seven77", nullptr, 0), kStatusSuccess);

  // The literals are split after the length byte because a hex escape takes in every hex digit
  // that follows: unsplit, the "ec" of "echo" would become part of the number.
  const std::string expected[] = {
      Frame(0x02030110, 1, Little64(0x1122334455667788ull) + Bytes(block.bytes, 44)),
      Frame(0x000C0200, 2, Little64(0x0000000500000007ull) + Bytes(small_block, 8) + "abc"),
      Frame(0x00210000, 3, Little64(42)),
      Frame(0x10800001, 4, Zeros(8) + "\x04" "echo" + Zeros(3) + "hello" + Zeros(2)),
      Frame(0x10800001, 5, Zeros(8) + Zeros(8) + "xy" + Zeros(2)),
      Frame(0x10800001, 6, Zeros(8) + "\x07" "seven77" + Zeros(8) + Zeros(2)),
  };
  for (const std::string& want : expected) {
    ScriptFrame frame;
    ASSERT_TRUE(conn->ReadFrame(&frame));
    EXPECT_EQ(frame.bytes, want) << "frame id " << frame.header.id;
  }
  // Catches stray bytes after the sixth frame, which the loop above would not notice.
  EXPECT_TRUE(conn->Quiet(std::chrono::milliseconds(100)));
}

TEST_F(ChannelWireTest, OnlyThePrimaryConnectionSendsTheCookieLineAtEveryHandshake) {
  // The largest value has 20 digits and would come out as -1 if it were formatted as signed.
  const uint64_t session = UINT64_MAX;
  StartClient(4, session);
  ASSERT_EQ(client_->connection_count(), 2u);
  // The second round shows that a reconnecting primary sends the cookie line again and that the
  // other connection still leaves it out.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::string heads[2];
    auto first = AcceptTunnel(&heads[0]);
    auto second = AcceptTunnel(&heads[1]);
    ASSERT_TRUE(first && second);
    // The two connections may be accepted in either order, so both the heads received and those
    // wanted are sorted before they are compared pairwise.
    std::sort(std::begin(heads), std::end(heads));
    std::string want[2] = {PlainHead(), CookieHead(session)};
    std::sort(std::begin(want), std::end(want));
    EXPECT_EQ(heads[0], want[0]);
    EXPECT_EQ(heads[1], want[1]);
    // CookieHead builds the wanted text itself, so its digits are checked against a literal as
    // well.
    EXPECT_NE(CookieHead(session).find("cookie: 18446744073709551615\r\n\r\n"), std::string::npos);
    // Dropping both makes both connect again with a fresh handshake.
    first->Close();
    second->Close();
  }
}

// Zero is a session like the others: the cookie line must still be there, not left out as if no
// session were set.
TEST_F(ChannelWireTest, SessionZeroGivesTheDigitZero) {
  StartClient(1, 0);
  std::string head;
  ASSERT_TRUE(AcceptTunnel(&head));
  EXPECT_EQ(head, CookieHead(0));
  EXPECT_NE(head.find("\r\ncookie: 0\r\n\r\n"), std::string::npos);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix.
  EXPECT_EQ(head.rfind("GET / HTTP/1.1\r\nUpgrade: tcpsession\r\nConnection: upgrade\r\nseat: ", 0),
            0u);
}

// A thread count asked for and the connections expected from it. The cases fit half the threads,
// rounded down but at least one: 3 gives 1, 10 gives 5.
struct CountCase {
  uint32_t threads;
  uint32_t connections;
};

class ChannelCountTest : public ChannelClientTest,
                         public testing::WithParamInterface<CountCase> {};

TEST_P(ChannelCountTest, ConnectionsIoThreadsAndPoolDepthFollowTheThreadCount) {
  const CountCase c = GetParam();
  StartClient(c.threads);
  EXPECT_EQ(client_->connection_count(), c.connections);
  EXPECT_EQ(client_->thread_count().load(), std::max(c.threads, 1u));
  std::vector<std::unique_ptr<ScriptConnection>> conns;
  int with_cookie = 0;
  for (uint32_t i = 0; i < c.connections; ++i) {
    std::string head;
    conns.push_back(AcceptTunnel(&head));
    ASSERT_TRUE(conns.back()) << "connection " << i;
    if (head.find("cookie:") != std::string::npos) ++with_cookie;
  }
  EXPECT_EQ(with_cookie, 1);
  EXPECT_FALSE(server_.Accept(std::chrono::milliseconds(300)));

  // As many replies run at once as there are I/O threads that serve the
  // connections, and no more: every I/O thread on one shared context, one
  // thread a connection with a context per thread. The hook's state
  // outlives this test body, as the hook may.
  const uint32_t io_threads =
      client_->context_count() == 1 ? std::max(c.threads, 1u) : c.connections;
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    uint32_t inside = 0;
    bool release = false;
  };
  auto gate = std::make_shared<Gate>();
  factory_.set_on_reply([gate](const Completion&) {
    std::unique_lock<std::mutex> lock(gate->mutex);
    ++gate->inside;
    gate->changed.notify_all();
    gate->changed.wait_for(lock, kReplyWait, [&] { return gate->release; });
  });
  for (uint32_t i = 0; i <= io_threads; ++i) ASSERT_EQ(SubmitList(), kStatusSuccess);
  uint32_t answered = 0;
  const auto deadline = std::chrono::steady_clock::now() + kReplyWait;
  while (answered < io_threads + 1 && std::chrono::steady_clock::now() < deadline) {
    for (auto& conn : conns) {
      ScriptFrame frame;
      while (conn->ReadFrame(&frame, std::chrono::milliseconds(50))) {
        ASSERT_TRUE(conn->WriteFrame(0xFF, frame.header.id, ""));
        ++answered;
      }
    }
  }
  ASSERT_EQ(answered, io_threads + 1);
  {
    std::unique_lock<std::mutex> lock(gate->mutex);
    EXPECT_TRUE(gate->changed.wait_for(lock, kReplyWait, [&] { return gate->inside == io_threads; }));
    EXPECT_FALSE(gate->changed.wait_for(lock, std::chrono::milliseconds(300),
                                        [&] { return gate->inside > io_threads; }));
    gate->release = true;
    gate->changed.notify_all();
  }
  ASSERT_TRUE(factory_.WaitForReplies(io_threads + 1));

  // The context pool keeps ten free contexts a connection.
  std::vector<void*> contexts;
  for (uint32_t i = 0; i < 10 * c.connections + 5; ++i) {
    contexts.push_back(client_->context_pool().Alloc(nullptr));
  }
  uint32_t kept = 0;
  for (void* context : contexts) kept += client_->context_pool().Free(context) ? 0 : 1;
  EXPECT_EQ(kept, 10 * c.connections);
}

INSTANTIATE_TEST_SUITE_P(Counts, ChannelCountTest,
                         testing::Values(CountCase{0, 1}, CountCase{1, 1}, CountCase{3, 1},
                                         CountCase{10, 5}));

TEST_F(ChannelWireTest, RequestsGoToTheConnectionAtIdModuloTheCount) {
  StartClient(10);
  ASSERT_EQ(client_->connection_count(), 5u);
  std::vector<std::unique_ptr<ScriptConnection>> conns;
  int primary = -1;
  // The index here is the order of acceptance, which need not be the client's own position; the
  // cookie line tells which one is the primary.
  for (int i = 0; i < 5; ++i) {
    std::string head;
    conns.push_back(AcceptTunnel(&head));
    ASSERT_TRUE(conns.back());
    if (head.find("cookie:") != std::string::npos) primary = i;
  }
  ASSERT_GE(primary, 0);
  for (int i = 0; i < 6; ++i) ASSERT_EQ(SubmitList(), kStatusSuccess);

  std::map<uint64_t, int> where;
  for (int i = 0; i < 5; ++i) {
    ScriptFrame frame;
    ASSERT_TRUE(conns[i]->ReadFrame(&frame));
    where[frame.header.id] = i;
  }
  // Five different ids from five connections mean that ids 1 to 5 each went to a connection of
  // their own.
  ASSERT_EQ(where.size(), 5u);
  // Checked with count before the lookups below, because indexing the map with a missing id would
  // insert it with index 0.
  for (uint64_t id = 1; id <= 5; ++id) ASSERT_TRUE(where.count(id)) << id;
  // Id 5 is at position 0, the primary; id 6 follows id 1 to position 1.
  EXPECT_EQ(where[5], primary);
  ScriptFrame sixth;
  // 6 modulo 5 is 1, as for id 1, so the sixth frame is the second one on that connection and the
  // others must stay silent.
  ASSERT_TRUE(conns[where[1]]->ReadFrame(&sixth));
  EXPECT_EQ(sixth.header.id, 6u);
  for (int i = 0; i < 5; ++i) {
    if (i != where[1]) {
      EXPECT_TRUE(conns[i]->Quiet(std::chrono::milliseconds(50)));
    }
  }
}

TEST_F(ChannelWireTest, RequestsArePipelinedAndRepliesMatchedById) {
  // Two threads give a single connection, so all the requests share one stream.
  StartClient(2);
  auto conn = AcceptTunnel();
  ASSERT_TRUE(conn);
  constexpr int kCount = 20;
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(SubmitList(i), kStatusSuccess);
  // Every frame arrives before any reply has been sent.
  std::vector<ScriptFrame> frames(kCount);
  for (auto& frame : frames) ASSERT_TRUE(conn->ReadFrame(&frame));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(frames[i].header.id, static_cast<uint64_t>(i + 1));
  // Answered in reverse order.
  for (int i = kCount - 1; i >= 0; --i) {
    const uint64_t id = frames[i].header.id;
    // The body carries the id, so a reply handed to the wrong request shows in its data. Since it
    // is not empty, the echoed function word does not affect the status.
    ASSERT_TRUE(conn->WriteFrame(frames[i].header.fn, id, "reply-" + std::to_string(id)));
  }
  ASSERT_TRUE(factory_.WaitForReplies(kCount));
  for (uint64_t id = 1; id <= kCount; ++id) {
    auto got = factory_.RepliesFor(id);
    // Exactly one completion for each id: neither lost nor delivered twice.
    ASSERT_EQ(got.size(), 1u) << id;
    EXPECT_EQ(got[0].status, kStatusSuccess);
    EXPECT_EQ(got[0].data, "reply-" + std::to_string(id));
    EXPECT_NE(got[0].connection, nullptr);
    // The times may be equal, as neighbouring steps can fall within one tick of the clock.
    EXPECT_LE(got[0].submit_time, got[0].send_time);
    EXPECT_LE(got[0].send_time, got[0].header_time);
    EXPECT_LE(got[0].header_time, got[0].body_time);
    EXPECT_GE(got[0].queue_length, 1u);
  }
}

// How a reply becomes the status of its request.
struct ReplyCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  uint8_t type;         // 3 data, 12 list, 0x80 named
  // Read for data requests alone; in the list and named cases the value has no effect.
  uint32_t size_word;   // of the data request's record
  uint32_t reply_fn;
  uint32_t body_length;
  Status status;
  bool block_buffer;    // the body went into a block buffer
};

class ChannelReplyTest : public ChannelClientTest,
                         public testing::WithParamInterface<ReplyCase> {};

TEST_P(ChannelReplyTest, ReplyGivesStatusLengthAndData) {
  const ReplyCase c = GetParam();
  const size_t log_start = TestLogText().size();
  const uint64_t ticks_before = platform::TickCount64();
  StartClient(1);
  auto conn = AcceptTunnel();
  ASSERT_TRUE(conn);
  if (c.type == kRequestTypeData) {
    ASSERT_EQ(SubmitData(c.size_word), kStatusSuccess);
  } else if (c.type == kRequestTypeList) {
    ASSERT_EQ(SubmitList(), kStatusSuccess);
  } else {
    ASSERT_EQ(client_->SubmitNamed(&NamedRecord().header, "echo", "x", 1), kStatusSuccess);
  }
  ScriptFrame frame;
  ASSERT_TRUE(conn->ReadFrame(&frame));
  std::string body(c.body_length, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + 3);
  ASSERT_TRUE(conn->WriteFrame(c.reply_fn, frame.header.id, body));

  ASSERT_TRUE(factory_.WaitForReplies(1));
  const uint64_t ticks_after = platform::TickCount64();
  const Completion got = factory_.replies()[0];
  EXPECT_EQ(static_cast<uint32_t>(got.status), static_cast<uint32_t>(c.status));
  EXPECT_EQ(got.length, c.body_length);
  EXPECT_EQ(got.had_data, c.body_length != 0);
  EXPECT_EQ(got.data, body);
  EXPECT_EQ(got.body_time != 0, c.body_length != 0);
  // The context's times are tick counts taken in order while the test ran.
  EXPECT_LE(ticks_before, got.submit_time);
  EXPECT_LE(got.submit_time, got.send_time);
  EXPECT_LE(got.send_time, got.header_time);
  EXPECT_LE(got.header_time, ticks_after);
  if (got.body_time != 0) {
    EXPECT_LE(got.header_time, got.body_time);
    EXPECT_LE(got.body_time, ticks_after);
  }
  if (c.status < 0) {
    const std::string line = Printf(log::msg::kRecvReplyError, static_cast<unsigned>(c.status),
                                    static_cast<unsigned char>(c.type), 1ull);
    EXPECT_NE(TestLogText().find(line + "\r\n", log_start), std::string::npos) << line;
  }
  const auto events = factory_.events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "alloc"), c.block_buffer ? 1 : 0);
  // The stream goes on: the next request is answered on the same connection.
  ASSERT_EQ(SubmitList(), kStatusSuccess);
  ASSERT_TRUE(conn->ReadFrame(&frame));
  ASSERT_TRUE(conn->WriteFrame(0xFF, frame.header.id, ""));
  ASSERT_TRUE(factory_.WaitForReplies(2));
  EXPECT_EQ(factory_.replies()[1].status, kStatusNoData);
}

// Any body gives success, even under a negative function word. Without a body the word decides: a
// negative one becomes the status for all three types. Otherwise a named request takes it as it is
// (7 stays 7), a data request reports an empty reply (for 5), and a list reports no data for 255
// and an empty reply for 0. The host read one byte longer than a block shows that its size is not
// bound by the block buffer's.
INSTANTIATE_TEST_SUITE_P(
    Replies, ChannelReplyTest,
    testing::Values(
        ReplyCase{"ListAnswer255", kRequestTypeList, 72, 255, 0, kStatusNoData, false},
        ReplyCase{"ListEmptyZero", kRequestTypeList, 72, 0, 0, kStatusEmptyReply, false},
        ReplyCase{"ListNegative", kRequestTypeList, 72, 0xC0000034u, 0,
                  kStatusObjectNameNotFound, false},
        ReplyCase{"ListBodyWhateverFn", kRequestTypeList, 72, 0xC0000001u, 3, kStatusSuccess,
                  false},
        ReplyCase{"DataEmptyPositive", kRequestTypeData, 0, 5, 0, kStatusEmptyReply, false},
        ReplyCase{"DataEmptyNegative", kRequestTypeData, 0, 0xC0000011u, 0, kStatusEndOfFile,
                  false},
        ReplyCase{"BlockIntoBlockBuffer", kRequestTypeData, 0, 0x00030000, kBlockBufferSize,
                  kStatusSuccess, true},
        ReplyCase{"HostReadIntoHeap", kRequestTypeData, 96, 0x00030000, 1000, kStatusSuccess,
                  false},
        ReplyCase{"HostReadLargerThanABlock", kRequestTypeData, 96, 0x00030000,
                  kBlockBufferSize + 1, kStatusSuccess, false},
        ReplyCase{"NamedEmptyIsFn", kRequestTypePluginMessage, 32, 7, 0, 7, false},
        ReplyCase{"NamedEmptyNegative", kRequestTypePluginMessage, 32, 0xC00000BBu, 0,
                  kStatusNotSupported, false}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

TEST_F(ChannelWireTest, UnsolicitedMessagesArriveAsRepliesToAMadeUpRecord) {
  StartClient(1);
  auto conn = AcceptTunnel();
  ASSERT_TRUE(conn);
  const std::string body = std::string("\x03" "abc", 4) + Zeros(4) + "data" + Zeros(2);
  const uint32_t fn = 0x20800005;  // flags 5, mf 0x80, sub-type 0x20
  const uint64_t ticks_before = platform::TickCount64();
  ASSERT_TRUE(conn->WriteFrame(fn, 0, body));
  ASSERT_TRUE(conn->WriteFrame(fn, 0, ""));
  ASSERT_TRUE(factory_.WaitForReplies(2));
  const uint64_t ticks_after = platform::TickCount64();
  const auto got = factory_.replies();
  // Made up on arrival, on the tick count like every context's times.
  for (const Completion& message : got) {
    EXPECT_LE(ticks_before, message.submit_time);
    EXPECT_EQ(message.send_time, message.submit_time);
    EXPECT_LE(message.submit_time, ticks_after);
  }
  EXPECT_LE(got[0].submit_time, got[0].header_time);
  EXPECT_LE(got[0].header_time, got[0].body_time);
  EXPECT_LE(got[0].body_time, ticks_after);

  EXPECT_EQ(got[0].status, kStatusSuccess);
  EXPECT_EQ(got[0].data, body);
  EXPECT_EQ(got[0].record_type, kRequestTypePluginMessage);
  EXPECT_EQ(got[0].record_kind, kMessageKindUnsolicited);
  EXPECT_EQ(got[0].record_size, body.size());
  EXPECT_EQ(got[0].id, 0u);
  EXPECT_EQ(got[0].fn, 0u);
  EXPECT_NE(got[0].connection, nullptr);
  EXPECT_NE(got[0].header_time, 0u);
  // The record lives inside the 104-byte context, after the parameter slot.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(got[0].record),
            static_cast<const uint8_t*>(got[0].context) + channel::kUnsolicitedRecordOffset);

  EXPECT_EQ(got[1].status, kStatusNoData);
  EXPECT_EQ(got[1].length, 0u);
  EXPECT_FALSE(got[1].had_data);
  EXPECT_EQ(got[1].record_size, 0u);
  EXPECT_EQ(got[1].header_time, 0u);

  // Nothing is sent in answer, and the stream goes on.
  EXPECT_TRUE(conn->Quiet(std::chrono::milliseconds(100)));
  ASSERT_EQ(SubmitList(), kStatusSuccess);
  ScriptFrame frame;
  ASSERT_TRUE(conn->ReadFrame(&frame));
  EXPECT_EQ(frame.header.id, 1u);
}

TEST_F(ChannelWireTest, AReplyBeforeItsRequestIsWrittenWholeWaitsForTheWrite) {
  StartClient(1);
  auto conn = AcceptTunnel();
  ASSERT_TRUE(conn);
  // Far more than the socket buffers hold: the write goes on for as long as
  // the server does not read.
  const std::string big(16u << 20, 'q');
  ASSERT_EQ(client_->SubmitNamed(&NamedRecord().header, "big", big.data(),
                                 static_cast<uint32_t>(big.size())),
            kStatusSuccess);
  std::string head;
  // Reading the header alone yields the id to answer while nearly all of the 16 MiB payload is
  // still unread.
  ASSERT_TRUE(conn->ReadExactly(channel::kFrameHeaderSize, &head));
  const channel::FrameHeader header =
      channel::DecodeFrameHeader(reinterpret_cast<const uint8_t*>(head.data()));
  ASSERT_TRUE(conn->WriteFrame(5, header.id, ""));
  // The frame is still being written from the context: no OnReply yet.
  EXPECT_FALSE(factory_.WaitForReplies(1, std::chrono::milliseconds(300)));
  std::string rest;
  ASSERT_TRUE(conn->ReadExactly(header.length, &rest, std::chrono::seconds(60)));
  // The data lies just before the two closing zero bytes, so it is located from the end, whatever
  // the name in front of it takes up.
  EXPECT_EQ(rest.substr(rest.size() - 2 - big.size(), big.size()), big);
  ASSERT_TRUE(factory_.WaitForReplies(1));
  EXPECT_EQ(factory_.replies()[0].status, 5);
  // The connection goes on.
  ASSERT_EQ(SubmitList(), kStatusSuccess);
  ScriptFrame frame;
  ASSERT_TRUE(conn->ReadFrame(&frame));
  // The early reply neither broke the connection nor used up an id.
  EXPECT_EQ(frame.header.id, header.id + 1);
}

TEST_F(ChannelWireTest, ARequestWaitingForTheHandshakeIsWrittenRightAfterIt) {
  StartClient(1);
  // The client connects at once; the handshake waits in the backlog until
  // accepted, so this request is queued (or written) after it.
  ASSERT_EQ(SubmitList(5), kStatusSuccess);
  std::string head;
  auto conn = AcceptTunnel(&head);
  ASSERT_TRUE(conn);
  // A client's sole connection is also its primary, so it sends the cookie line with the default
  // session, 77.
  EXPECT_EQ(head, CookieHead(77));
  ScriptFrame frame;
  ASSERT_TRUE(conn->ReadFrame(&frame));
  EXPECT_EQ(frame.header.id, 1u);
  ASSERT_TRUE(conn->WriteFrame(0xFF, 1, ""));
  ASSERT_TRUE(factory_.WaitForReplies(1));
  const Completion got = factory_.replies()[0];
  // The queue length counts the request itself, hence 1 for a lone one, while the in-flight count
  // of 0 shows that no earlier request was awaiting its reply.
  EXPECT_EQ(got.queue_length, 1u);
  EXPECT_EQ(got.in_flight_count, 0u);
  EXPECT_GE(got.send_time, got.submit_time);
}

}  // namespace
}  // namespace tarnwick::test
