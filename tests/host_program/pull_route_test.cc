// Pull messages as bytes, and POST /host/pull in process: its messages are
// caught by a UDP socket of the test on 127.0.0.1, standing in for the
// first peer's port.
#include "host/program/pull_route.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>
#include <ostream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/eventually.h"
#include "host/program/block_tally.h"
#include "host/program/host_disks.h"
#include "host/program/plugin_facts.h"
#include "host/program/pull_message.h"

namespace tarnwick::host {
namespace {

using boost::asio::ip::udp;
using namespace std::string_literals;

// The block size in bytes; the offsets in pull messages are multiples of it.
constexpr uint64_t kBlock = 131072;

// Puts byte i at bit 8 * i, so 0x34 0x12 gives 0x1234. `at` throws on a message that is too short,
// which fails the test instead of reading past the end.
uint64_t Little(const std::string& bytes, size_t at, size_t size) {
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i) value |= uint64_t{static_cast<uint8_t>(bytes.at(at + i))} << (8 * i);
  return value;
}

// The offsets that message `message` carries.
std::vector<int64_t> OffsetsOf(const std::string& message) {
  std::vector<int64_t> offsets;
  // Byte 32 holds the number of offsets and the offsets start at byte 36, 8 bytes each. The cast
  // keeps a count above 127 from turning negative, as 255 would.
  const size_t n = static_cast<uint8_t>(message.at(32));
  for (size_t i = 0; i < n; ++i) offsets.push_back(static_cast<int64_t>(Little(message, 36 + 8 * i, 8)));
  return offsets;
}

std::string RingOf(const std::string& message) {
  const size_t n = static_cast<uint8_t>(message.at(32));
  // The ring is all that follows the offsets: with 4 of them it starts at 36 + 32 = 68.
  return message.substr(36 + 8 * n);
}

TEST(PullMessageTest, LaysOutEveryFieldLittleEndian) {
  PullOrder order;
  // The parts are C0 A8 01 14 in hexadecimal; the message carries them in reverse, 14 01 A8 C0.
  order.requester = 0xC0A80114;  // 192.168.1.20
  order.push_port = 0x1234;
  for (size_t i = 0; i < order.key.size(); ++i) order.key[i] = static_cast<uint8_t>(0xA0 + i);
  order.ring = {33, 7, 200};
  // 5 * 131072 is 0xA0000, so its third byte is 0A. The -1 shows that an offset is written as a
  // signed 64-bit value, all bits set.
  const int64_t offsets[] = {0, 5 * 131072, -1};
  const std::string message = PullMessage(order, offsets, 3);

  // The `s` suffix matters here: as plain literals, the pieces that begin with a zero byte would
  // add nothing.
  std::string expected = "pull"s + "\x00\x00"s + "\x34\x12"s + "\x14\x01\xA8\xC0"s;
  for (uint8_t byte : order.key) expected.push_back(static_cast<char>(byte));
  expected += "\x03\x03\x00\x00"s;
  expected += "\x00\x00\x00\x00\x00\x00\x00\x00"s;
  expected += "\x00\x00\x0A\x00\x00\x00\x00\x00"s;
  expected += "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"s;
  // The ring positions 33, 7 and 200, one byte each.
  expected += "\x21\x07\xC8"s;
  EXPECT_EQ(message, expected);
  EXPECT_EQ(message.size(), 36u + 8 * 3 + 3);
}

// The length of `sizes` is also the expected number of messages.
struct SplitCase {
  uint64_t first;   // byte offset
  uint64_t blocks;
  std::vector<size_t> sizes;  // offsets per message
};

void PrintTo(const SplitCase& c, std::ostream* out) {
  *out << c.blocks << " blocks from " << c.first;
}

class PullSplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(PullSplitTest, TakesAtMost255OffsetsAMessageInOrder) {
  const SplitCase& c = GetParam();
  PullOrder order;
  order.ring = {1, 2};
  const std::vector<std::string> messages = PullMessages(order, c.first, c.blocks);
  ASSERT_EQ(messages.size(), c.sizes.size());
  // Runs on from one message to the next, so a gap, a repeat or a restart where the order is split
  // shows as a wrong offset.
  int64_t next = static_cast<int64_t>(c.first);
  for (size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    // 36 bytes of head, 8 for each offset and 2 ring positions.
    EXPECT_EQ(messages[i].size(), 36 + 8 * c.sizes[i] + 2);
    const std::vector<int64_t> offsets = OffsetsOf(messages[i]);
    ASSERT_EQ(offsets.size(), c.sizes[i]);
    for (int64_t offset : offsets) {
      EXPECT_EQ(offset, next);
      next += static_cast<int64_t>(kBlock);
    }
    EXPECT_EQ(RingOf(messages[i]), "\x01\x02"s);
  }
}

// The count of offsets is one byte, so 255 is the most a message can hold: 256 blocks need a
// second message for the last one, and 600 split into 255 + 255 + 90. No blocks means no message
// at all, not an empty one.
INSTANTIATE_TEST_SUITE_P(Counts, PullSplitTest,
                         ::testing::Values(SplitCase{0, 0, {}}, SplitCase{0, 1, {1}},
                                           SplitCase{0, 255, {255}},
                                           SplitCase{3 * kBlock, 256, {255, 1}},
                                           SplitCase{0, 600, {255, 255, 90}}));

// The stand-in for the first peer's UDP port.
class PullRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_.open(udp::v4());
    // Most tests read the socket after the whole answer has been made, so the messages wait in
    // this buffer until then.
    socket_.set_option(boost::asio::socket_base::receive_buffer_size(1 << 20));
    // Port 0 lets the system choose a free port; Pull reads it back from the socket.
    socket_.bind(udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    // A receive on an empty queue then returns an error at once, which ends the loop in Received
    // and lets ServingPeer poll.
    socket_.non_blocking(true);
    size_t skipped = 0;
    // 3 blocks and a bit, 300 blocks, an empty disk, and 5 full messages.
    disks_ = ParseCatalogue(
        "small 0102030405060708090A0B0C0D0E0F1011121314 400000 1\n"
        "large 1111111111111111111111111111111111111111 39321600 1\n"
        "empty 2222222222222222222222222222222222222222 0 1\n"
        "wide 3333333333333333333333333333333333333333 167116800 1\n",
        &skipped);
    // The order of the catalogue matters as well: a test asks the tally for disk 1 and means
    // "large". In blocks the disks are 4, 300, 0 and 1275, the last being 5 * 255.
    ASSERT_EQ(disks_.size(), 4u);
  }

  HttpAnswer Pull(const std::string& query, BlockTally* tally = nullptr,
                  PullSettings settings = {}) {
    const std::string target = "/host/pull?" + query;
    settings.push_port = 8715;
    settings.peer_port = socket_.local_endpoint().port();
    return AnswerPull(disks_, settings, HttpRouteRequest{http_verb::post, target, {}}, tally);
  }

  // What has arrived. Loopback delivers a datagram before its send returns.
  std::vector<std::string> Received() {
    std::vector<std::string> messages;
    for (;;) {
      // Larger than the longest message, 2331 bytes, so no datagram is cut.
      std::string buffer(4096, '\0');
      udp::endpoint from;
      boost::system::error_code error;
      const size_t n = socket_.receive_from(boost::asio::buffer(buffer), from, 0, error);
      if (error) break;
      buffer.resize(n);
      messages.push_back(buffer);
    }
    return messages;
  }

  // Has to be declared before the socket, which is built on it and must be destroyed first.
  boost::asio::io_context io_;
  udp::socket socket_{io_};
  std::vector<HostDisk> disks_;
};

// 400000 bytes are 3 whole blocks (393216 bytes) and 6784 more, so the disk takes 4 offsets, the
// last of them for the partial block.
TEST_F(PullRouteTest, SendsEveryBlockOfTheDiskWithThisPcAsRequester) {
  const HttpAnswer answer = Pull("disk=small&peers=127.0.0.1,127.0.0.9,127.0.0.250");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(answer.content_type, "application/json");
  EXPECT_EQ(nlohmann::json::parse(answer.body),
            nlohmann::json::parse(R"({"disk":"small","requester":"127.0.0.1","push_port":8715,
                                      "messages":1,"offsets":4,"stalls":0})"));
  const std::vector<std::string> messages = Received();
  ASSERT_EQ(messages.size(), 1u);
  const std::string& message = messages[0];
  ASSERT_EQ(message.size(), 36u + 8 * 4 + 3);
  EXPECT_EQ(message.substr(0, 4), "pull");
  EXPECT_EQ(Little(message, 6, 2), 8715u);
  EXPECT_EQ(Little(message, 8, 4), 0x7F000001u);
  EXPECT_EQ(HexBytes(message.data() + 12, 20), "0102030405060708090a0b0c0d0e0f1011121314");
  EXPECT_EQ(message[34], 0) << "origin index";
  EXPECT_EQ(message[35], 0) << "hop index";
  EXPECT_EQ(OffsetsOf(message), (std::vector<int64_t>{0, 131072, 262144, 393216}));
  // A ring position is the last part of a peer's address: 1, 9 and 250, which is FA.
  EXPECT_EQ(RingOf(message), "\x01\x09\xFA"s);
}

TEST_F(PullRouteTest, SplitsALargeDiskAndCarriesTheLongestRing) {
  // The first two positions are the test's: the second message starts at
  // the second.
  std::string peers = "127.0.0.1";
  for (int i = 1; i < 255; ++i) peers += ",127.0.0." + std::to_string((i - 1) % 250 + 1);
  const HttpAnswer answer = Pull("disk=large&peers=" + peers);
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(nlohmann::json::parse(answer.body).value("messages", 0), 2);
  const std::vector<std::string> messages = Received();
  ASSERT_EQ(messages.size(), 2u);
  // The largest message there is: 255 offsets and 255 ring positions.
  EXPECT_EQ(messages[0].size(), 2331u);
  EXPECT_EQ(OffsetsOf(messages[0]).back(), static_cast<int64_t>(254 * kBlock));
  ASSERT_EQ(OffsetsOf(messages[1]).size(), 45u);
  EXPECT_EQ(OffsetsOf(messages[1]).front(), static_cast<int64_t>(255 * kBlock));
  EXPECT_EQ(RingOf(messages[1]).size(), 255u);
}

// Message k goes first to ring position k mod m and walks the whole ring
// from there; only the positions that are the test's address reach it.
TEST_F(PullRouteTest, EachMessageStartsAtTheNextRingPosition) {
  const HttpAnswer answer = Pull("disk=wide&peers=127.0.0.1,127.0.0.9,127.0.0.1");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(nlohmann::json::parse(answer.body).value("messages", 0), 5);
  const std::vector<std::string> messages = Received();
  ASSERT_EQ(messages.size(), 3u);
  const size_t positions[] = {0, 2, 0};
  const int64_t firsts[] = {0, 2 * 255, 3 * 255};  // blocks
  for (size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    EXPECT_EQ(static_cast<size_t>(messages[i][34]), positions[i]) << "origin index";
    EXPECT_EQ(static_cast<size_t>(messages[i][35]), positions[i]) << "hop index";
    ASSERT_EQ(OffsetsOf(messages[i]).size(), 255u);
    EXPECT_EQ(OffsetsOf(messages[i]).front(), firsts[i] * static_cast<int64_t>(kBlock));
    EXPECT_EQ(RingOf(messages[i]), "\x01\x09\x01"s);
  }
}

// `first` and `count` describe the expected offsets, not the query's own values.
struct NarrowCase {
  const char* query;
  int64_t first;
  size_t count;
};

void PrintTo(const NarrowCase& c, std::ostream* out) { *out << c.query; }

class PullRangeTest : public PullRouteTest, public ::testing::WithParamInterface<NarrowCase> {};

TEST_P(PullRangeTest, AsksForTheBlocksOfTheRangeWithinTheDisk) {
  const NarrowCase& c = GetParam();
  const HttpAnswer answer = Pull(std::string("disk=small&peers=127.0.0.1&") + c.query);
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(nlohmann::json::parse(answer.body).value("offsets", 0u), c.count);
  const std::vector<std::string> messages = Received();
  ASSERT_EQ(messages.size(), 1u);
  std::vector<int64_t> expected;
  for (size_t i = 0; i < c.count; ++i) expected.push_back(c.first + static_cast<int64_t>(i * kBlock));
  EXPECT_EQ(OffsetsOf(messages[0]), expected);
}

// The disk has blocks 0 to 3. An offset without a count goes on to the end, so 393216 gives the
// last block alone; from 262144 two blocks are left, and a count of 99 shrinks to 2.
INSTANTIATE_TEST_SUITE_P(Ranges, PullRangeTest,
                         ::testing::Values(NarrowCase{"offset=131072&count=2", 131072, 2},
                                           NarrowCase{"offset=393216", 393216, 1},
                                           NarrowCase{"count=1", 0, 1},
                                           // Past the end: as far as the disk reaches.
                                           NarrowCase{"offset=262144&count=99", 262144, 2}));

// The first peer of a ring that serves each message: `delay` after it came,
// it marks the message's blocks arrived in the tally, having first looked
// whether the next message is already there.
class ServingPeer {
 public:
  // The thread uses the socket and the tally through these pointers, so both have to outlive this
  // object: declare it after the tally.
  ServingPeer(udp::socket* socket, BlockTally* tally, std::chrono::milliseconds delay)
      : thread_([=, this] { Serve(socket, tally, delay); }) {}
  // Joins also when a failed ASSERT leaves the test early; destroying a thread that is still
  // joinable would end the program.
  ~ServingPeer() { Finish(); }

  // For each message served: whether another one had come before its blocks
  // arrived.
  std::vector<bool> Finish() {
    // The flag is set before the join, or the loop would run until its deadline. After the join
    // the thread no longer touches `early_`, so it can be read without a lock. A second call, as
    // from the destructor, finds nothing to join.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return early_;
  }

 private:
  void Serve(udp::socket* socket, BlockTally* tally, std::chrono::milliseconds delay) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      std::string buffer(4096, '\0');
      udp::endpoint from;
      boost::system::error_code error;
      const size_t n = socket->receive_from(boost::asio::buffer(buffer), from, 0, error);
      if (error) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      buffer.resize(n);
      std::this_thread::sleep_for(delay);
      early_.push_back(socket->available() > 0);
      uint8_t key[kDiskKeySize];
      std::memcpy(key, buffer.data() + 12, kDiskKeySize);
      for (int64_t offset : OffsetsOf(buffer)) {
        tally->RecordPush(key, static_cast<uint64_t>(offset), kBlock);
      }
    }
  }

  // The thread is declared last so that the flag and the vector exist before it starts to use
  // them.
  std::atomic<bool> stop_{false};
  std::vector<bool> early_;
  std::thread thread_;
};

// The 300 blocks go as 255 and 45. With a window of 255 the second message has to wait for the
// first one's blocks, which arrive after about 200 ms, far below the stall of 10 s, so no stall is
// counted.
TEST_F(PullRouteTest, PacedMessagesWaitForTheBlocksAskedBefore) {
  BlockTally tally(disks_);
  PullSettings settings;
  settings.window_blocks = 255;  // one full message
  settings.stall = std::chrono::seconds(10);
  ServingPeer peer(&socket_, &tally, std::chrono::milliseconds(200));
  const HttpAnswer answer = Pull("disk=large&peers=127.0.0.1", &tally, settings);
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(nlohmann::json::parse(answer.body).value("stalls", -1), 0);
  // The answer may return before the peer has served the second message. Finish stops the loop, so
  // calling it before all 300 blocks are in could lose that message's entry.
  ASSERT_TRUE(test::Eventually([&] { return tally.CountsOf(1).pushed == 300; }));
  EXPECT_EQ(peer.Finish(), (std::vector<bool>{false, false}));
}

TEST_F(PullRouteTest, PacedMessagesGoOnAfterStallsAndUnpacedOnceNobodyServes) {
  BlockTally tally(disks_);
  PullSettings settings;
  settings.window_blocks = 255;
  settings.stall = std::chrono::milliseconds(100);
  // Five messages, and nobody serving them: the second to the fourth wait
  // for a stall each, the fifth goes at once.
  const HttpAnswer answer = Pull("disk=wide&peers=127.0.0.1", &tally, settings);
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(nlohmann::json::parse(answer.body).value("stalls", -1),
            static_cast<int>(kPullStallsInARow));
  EXPECT_EQ(Received().size(), 5u);
  EXPECT_EQ(tally.PullsSentOf(3), 5u);  // counted for the disk asked for
  EXPECT_EQ(tally.PullsSentOf(0), 0u);
}

// Pulling a whole disk of 0 bytes succeeds with nothing to send, whereas naming an offset in it is
// refused. The default of -1 tells a missing member from a real 0.
TEST_F(PullRouteTest, AnEmptyDiskSendsNothing) {
  const HttpAnswer answer = Pull("disk=empty&peers=127.0.0.1");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(nlohmann::json::parse(answer.body).value("messages", -1), 0);
  EXPECT_TRUE(Received().empty());
}

// The query is a std::string because one case joins it from a computed list of peers.
struct RefusedCase {
  const char* what;
  std::string query;
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.what; }

class PullRefusedTest : public PullRouteTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(PullRefusedTest, Answers400AndSendsNothing) {
  const HttpAnswer answer = Pull(GetParam().query);
  EXPECT_EQ(answer.status, 400u) << answer.body;
  // If the body is not JSON, the parse gives a discarded value, for which `contains` is false.
  EXPECT_TRUE(nlohmann::json::parse(answer.body, nullptr, false).contains("error")) << answer.body;
  // A refusal has to come before the first send, even where the first peer is valid and a later
  // part of the query is wrong.
  EXPECT_TRUE(Received().empty());
}

// Gives `count` addresses for a count of 1 or more; the first one is there in any case.
std::string ManyPeers(int count) {
  std::string peers = "127.0.0.1";
  for (int i = 1; i < count; ++i) peers += ",127.0.0.2";
  return peers;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PullRefusedTest,
    ::testing::Values(RefusedCase{"no_disk", "peers=127.0.0.1"},
                      RefusedCase{"unknown_disk", "disk=smal&peers=127.0.0.1"},
                      RefusedCase{"no_peers", "disk=small"},
                      RefusedCase{"empty_peers", "disk=small&peers="},
                      RefusedCase{"empty_peer", "disk=small&peers=127.0.0.1,,127.0.0.2"},
                      RefusedCase{"three_parts", "disk=small&peers=127.0.1"},
                      RefusedCase{"five_parts", "disk=small&peers=127.0.0.1.1"},
                      RefusedCase{"part_above_255", "disk=small&peers=127.0.0.256"},
                      RefusedCase{"a_name", "disk=small&peers=localhost"},
                      RefusedCase{"ipv6", "disk=small&peers=::1"},
                      RefusedCase{"256_peers", "disk=small&peers=" + ManyPeers(256)},
                      RefusedCase{"other_network", "disk=small&peers=127.0.0.1,127.0.1.1"},
                      RefusedCase{"offset_not_a_number", "disk=small&peers=127.0.0.1&offset=1e3"},
                      RefusedCase{"offset_negative", "disk=small&peers=127.0.0.1&offset=-131072"},
                      RefusedCase{"offset_not_a_block", "disk=small&peers=127.0.0.1&offset=4096"},
                      RefusedCase{"offset_past_the_end", "disk=small&peers=127.0.0.1&offset=524288"},
                      RefusedCase{"offset_of_an_empty_disk", "disk=empty&peers=127.0.0.1&offset=0"},
                      RefusedCase{"count_0", "disk=small&peers=127.0.0.1&count=0"},
                      RefusedCase{"count_empty", "disk=small&peers=127.0.0.1&count="},
                      RefusedCase{"count_huge", "disk=small&peers=127.0.0.1&count=99999999999999999999"},
                      RefusedCase{"other_member", "disk=small&peers=127.0.0.1&hop=1"},
                      RefusedCase{"disk_twice", "disk=small&disk=large&peers=127.0.0.1"},
                      RefusedCase{"bad_escape", "disk=sm%zzall&peers=127.0.0.1"}),
    [](const auto& info) { return std::string(info.param.what); });

// %61 is "a" and %2C a comma, so the list of peers has to be split after decoding; split before,
// it would be one malformed address.
TEST_F(PullRouteTest, DecodesEscapedNamesAndCommas) {
  const HttpAnswer answer = Pull("disk=sm%61ll&peers=127.0.0.1%2C127.0.0.3");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  const std::vector<std::string> messages = Received();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(RingOf(messages[0]), "\x01\x03"s);
}

}  // namespace
}  // namespace tarnwick::host
