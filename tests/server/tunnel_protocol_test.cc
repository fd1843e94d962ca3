// The framed phase of a tunnel connection, seen from a raw client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "channel/byte_order.h"
#include "server/server_harness.h"

namespace tarnwick::test {
namespace {

using ::testing::HasSubstr;

// Bits 16 to 23 hold the request type, here 3. The low 16 bits are flags and the top byte is the
// origin, so requests of one type can still differ in this word.
constexpr uint32_t kDataFn = 0x00030000;  // mf 3, flags 0, origin 0
constexpr uint32_t kListFn = 0x000C0000;
constexpr uint32_t kNamedFn = 0x10800000;
constexpr uint32_t kUnknownKey = 0xC0000034;
constexpr uint32_t kOutOfRange = 0xC0000011;
constexpr uint32_t kNotSupported = 0xC00000BB;

// GoogleTest builds a new fixture for each test and SetUp starts a server in it, so tests can
// expect exact counts in the stats and in standard error.
class TunnelTest : public ServerTest {
 protected:
  void SetUp() override { StartServer(); }

  // Reads `count` frames and files them by id.
  std::map<uint64_t, Frame> ReadReplies(RawClient* client, size_t count) {
    std::map<uint64_t, Frame> replies;
    for (size_t i = 0; i < count; ++i) {
      Frame frame;
      if (!client->ReadFrame(&frame)) {
        // An ASSERT macro needs a void function, so a missing reply is recorded as a non-fatal
        // failure and the frames read so far are returned. Callers must check before using at().
        ADD_FAILURE() << "reply " << i << " of " << count << " did not arrive";
        break;
      }
      EXPECT_EQ(replies.count(frame.id), 0u) << "two replies for id " << frame.id;
      replies[frame.id] = std::move(frame);
    }
    return replies;
  }
};

TEST_F(TunnelTest, PipelinedDataRequestsGetTheImageBytesUnderTheirOwnIds) {
  struct Read {
    uint64_t offset;
    uint32_t length;
  };
  // The boundary case asks for bytes 131070 to 131079: two from the first 131072-byte block and
  // eight from the next.
  const std::vector<Read> reads = {
      {0, 131072},                            // the first block
      {131072, 131072},                       // a whole block further on
      {kAlphaSize - 12345, 12345},            // the short last block
      {kAlphaSize - 1, 1},                    // the last byte
      {131070, 10},                           // across a block boundary
      {5, 3},                                 // inside a block
      {0, static_cast<uint32_t>(kAlphaSize)}  // the whole disk, longer than one write
  };
  RawClient client;
  OpenTunnel(&client);
  // The requests go in the same write as the upgrade head.
  std::string requests = UpgradeText("PC-02");
  for (size_t i = 0; i < reads.size(); ++i) {
    requests += DataRequest(100 + i, alpha_key(), kAlphaSize, reads[i].offset, reads[i].length);
  }
  RawClient same_write;
  ASSERT_TRUE(same_write.Connect(server_.port()));
  ASSERT_TRUE(same_write.Send(requests));
  // And on the first connection one frame at a time, after the head.
  for (size_t i = 0; i < reads.size(); ++i) {
    ASSERT_TRUE(client.Send(DataRequest(200 + i, alpha_key(), kAlphaSize, reads[i].offset, reads[i].length)));
  }

  // Replies are matched by id, not by order: id minus base is the index in reads. Reply 104 must
  // hold reads[4], the ten bytes from offset 131070, whenever it arrives.
  for (auto [c, base] : {std::pair<RawClient*, uint64_t>{&same_write, 100}, {&client, 200}}) {
    const auto replies = ReadReplies(c, reads.size());
    ASSERT_EQ(replies.size(), reads.size());
    for (size_t i = 0; i < reads.size(); ++i) {
      const auto it = replies.find(base + i);
      ASSERT_NE(it, replies.end()) << "no reply for id " << base + i;
      EXPECT_EQ(it->second.fn, kDataFn);
      EXPECT_EQ(it->second.length, reads[i].length);
      // EXPECT_EQ would print both bodies on a mismatch, up to a whole disk of binary data.
      EXPECT_TRUE(it->second.body == Alpha(reads[i].offset, reads[i].length))
          << "wrong bytes for offset " << reads[i].offset << " length " << reads[i].length;
    }
  }
}

TEST_F(TunnelTest, ReplyCarriesTheFunctionWordOfItsRequest) {
  RawClient client;
  OpenTunnel(&client);
  // Flags 0x1234 and origin 2 (read-ahead) in the rotated form.
  std::string request = DataRequest(9, alpha_key(), kAlphaSize, 0, 16);
  // The function word is the first four bytes of the frame, little-endian, so this writes 34 12 03
  // 02. The type byte is still 3, which keeps it a data request.
  channel::StoreLittle32(reinterpret_cast<uint8_t*>(request.data()), 0x02031234);
  ASSERT_TRUE(client.Send(request));
  Frame reply;
  ASSERT_TRUE(client.ReadFrame(&reply));
  EXPECT_EQ(reply.fn, 0x02031234u);
  EXPECT_EQ(reply.id, 9u);
  EXPECT_EQ(reply.body, Alpha(0, 16));
}

struct FailedRead {
  const char* what;
  bool known_key;
  uint64_t offset;
  uint32_t length;
  uint32_t answer;
};

// Test names carry the case; this keeps ctest's listing readable.
void PrintTo(const FailedRead& c, std::ostream* os) { *os << c.what; }

class TunnelFailedRead : public TunnelTest, public ::testing::WithParamInterface<FailedRead> {};

// The good read sent after the failing one proves that the error neither closed the connection nor
// put the framing out of step.
TEST_P(TunnelFailedRead, GetsAnEmptyReplyWithItsStatusAndTheConnectionGoesOn) {
  const FailedRead& read = GetParam();
  RawClient client;
  OpenTunnel(&client);
  Key key = alpha_key();
  // XOR with 0xFF inverts all eight bits, so the key differs whatever its first byte was.
  if (!read.known_key) key[0] ^= 0xFF;
  ASSERT_TRUE(client.Send(DataRequest(41, key, kAlphaSize, read.offset, read.length)));
  ASSERT_TRUE(client.Send(DataRequest(42, alpha_key(), kAlphaSize, 7, 9)));
  const auto replies = ReadReplies(&client, 2);
  ASSERT_EQ(replies.count(41), 1u);
  EXPECT_EQ(replies.at(41).fn, read.answer);
  EXPECT_EQ(replies.at(41).length, 0u);
  ASSERT_EQ(replies.count(42), 1u);
  EXPECT_EQ(replies.at(42).body, Alpha(7, 9));
}

// 512 bytes from kAlphaSize - 511 end one byte too far. The wrapping case starts at 2^64 - 11;
// adding 512 overflows to 501, which a check of offset plus length against the size would accept.
// A zero length is refused even at a valid offset.
INSTANTIATE_TEST_SUITE_P(
    Cases, TunnelFailedRead,
    ::testing::Values(FailedRead{"unknown_key", false, 0, 512, kUnknownKey},
                      FailedRead{"one_byte_past_the_end", true, kAlphaSize - 511, 512, kOutOfRange},
                      FailedRead{"starts_at_the_end", true, kAlphaSize, 1, kOutOfRange},
                      FailedRead{"starts_past_the_end", true, kAlphaSize + 131072, 1, kOutOfRange},
                      FailedRead{"offset_wraps_around", true, ~uint64_t{0} - 10, 512, kOutOfRange},
                      FailedRead{"length_zero", true, 0, 0, kOutOfRange}),
    [](const ::testing::TestParamInfo<FailedRead>& info) { return std::string(info.param.what); });

TEST_F(TunnelTest, ListRequestsAnswerTheCatalogueOfTheirApplication) {
  RawClient client;
  OpenTunnel(&client);
  ASSERT_TRUE(client.Send(ListRequest(1, 1)));
  ASSERT_TRUE(client.Send(ListRequest(2, 7)));
  ASSERT_TRUE(client.Send(ListRequest(3, 99)));
  // Only the low 32 bits of the parameter are the application id.
  ASSERT_TRUE(client.Send(ListRequest(4, (uint64_t{5} << 32) | 7)));
  const auto replies = ReadReplies(&client, 4);
  ASSERT_EQ(replies.size(), 4u);
  const DiskLine& alpha = server_.disk("alpha");
  const DiskLine& beta = server_.disk("beta");
  EXPECT_EQ(replies.at(1).fn, kListFn);
  EXPECT_EQ(replies.at(1).body, "alpha " + alpha.key_hex + " " + std::to_string(kAlphaSize) + " 1\n");
  EXPECT_EQ(replies.at(2).body, "beta " + beta.key_hex + " 1000 7\n");
  // An application without disks gets fn 255 and no body; a successful list echoes kListFn
  // instead.
  EXPECT_EQ(replies.at(3).fn, 255u);
  EXPECT_EQ(replies.at(3).length, 0u);
  EXPECT_EQ(replies.at(4).body, replies.at(2).body);
}

TEST(TunnelList, SeveralDisksOfOneApplicationAreListedInTheirCommandLineOrder) {
  TempDir dir;
  ServerProcess server;
  std::string error;
  // Each --disk value is name=path:application. Disk two, of application 4, stands between the two
  // disks of application 3, so the list must filter and still keep the order.
  ASSERT_TRUE(server.Start(dir,
                           {"--disk", "one=" + dir.WriteFile("1", ImageBytes(1, 10)) + ":3", "--disk",
                            "two=" + dir.WriteFile("2", ImageBytes(2, 20)) + ":4", "--disk",
                            "three=" + dir.WriteFile("3", ImageBytes(3, 30)) + ":3"},
                           &error))
      << error;
  RawClient client;
  ASSERT_TRUE(client.Connect(server.port()));
  ASSERT_TRUE(client.Send(UpgradeText("PC-03") + ListRequest(5, 3)));
  Frame reply;
  ASSERT_TRUE(client.ReadFrame(&reply));
  EXPECT_EQ(reply.body, "one " + server.disk("one").key_hex + " 10 3\nthree " + server.disk("three").key_hex +
                            " 30 3\n");
  server.ExpectCleanStop();
}

TEST_F(TunnelTest, NamedMessagesEchoOrAreRefused) {
  RawClient client;
  OpenTunnel(&client);
  // Named messages carry the host's data, longer than any other request,
  // and a long one behind a short one still comes back whole.
  std::string big(3 * 1024 * 1024 + 7, '\0');
  // The factor 131 alone would repeat every 256 bytes. Adding i / 4093 moves the pattern on by one
  // every 4093 bytes, so a 64 KiB chunk swapped with its neighbour differs in every byte, by 16 or
  // 17.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + i / 4093);
  ASSERT_TRUE(client.Send(NamedRequest(1, "echo", "hello, server")));
  ASSERT_TRUE(client.Send(NamedRequest(2, "echo", big)));
  ASSERT_TRUE(client.Send(NamedRequest(3, "echo", "")));
  ASSERT_TRUE(client.Send(NamedRequest(4, "status", "x")));
  // An empty name is still a well-formed frame: it is refused with a status, and the connection
  // goes on to answer request 6.
  ASSERT_TRUE(client.Send(NamedRequest(5, "", "x")));
  ASSERT_TRUE(client.Send(NamedRequest(6, "echo", "after")));
  const auto replies = ReadReplies(&client, 6);
  ASSERT_EQ(replies.size(), 6u);
  EXPECT_EQ(replies.at(1).fn, kNamedFn);
  EXPECT_EQ(replies.at(1).body, "hello, server");
  EXPECT_TRUE(replies.at(2).body == big) << replies.at(2).body.size();
  EXPECT_EQ(replies.at(6).body, "after");
  // Nothing to echo: an empty reply whose fn says success.
  EXPECT_EQ(replies.at(3).fn, 0u);
  EXPECT_EQ(replies.at(3).length, 0u);
  EXPECT_EQ(replies.at(4).fn, kNotSupported);
  EXPECT_EQ(replies.at(4).length, 0u);
  EXPECT_EQ(replies.at(5).fn, kNotSupported);
}

TEST_F(TunnelTest, ClientThatStopsSendingStillGetsWhatItIsOwed) {
  RawClient client;
  OpenTunnel(&client);
  for (uint64_t id = 1; id <= 5; ++id) {
    // The id picks the block, so it alone tells which bytes to expect below: id 5 reads bytes
    // 655360 to 786431.
    ASSERT_TRUE(client.Send(DataRequest(id, alpha_key(), kAlphaSize, id * 131072, 131072)));
  }
  // This ends only the sending direction. A server that took the end of input for a hang-up would
  // drop replies still owed.
  client.ShutdownSend();
  const auto replies = ReadReplies(&client, 5);
  EXPECT_EQ(replies.size(), 5u);
  for (const auto& [id, frame] : replies) EXPECT_TRUE(frame.body == Alpha(id * 131072, 131072));
  EXPECT_TRUE(client.WaitForClose());
}

TEST_F(TunnelTest, CookieReachesTheServerOnlyFromTheConnectionThatSentIt) {
  // This is 2^64 - 1, which a signed 64-bit integer or a double cannot hold exactly; the stats
  // give it as a string.
  const uint64_t cookie = 18446744073709551615ull;
  RawClient primary;
  RawClient other;
  OpenTunnel(&primary, &cookie, "PC-07");
  OpenTunnel(&other, nullptr, "PC-08");
  // An answer on each shows that the server has taken its head.
  for (RawClient* client : {&primary, &other}) {
    ASSERT_TRUE(client->Send(NamedRequest(1, "echo", "x")));
    Frame reply;
    ASSERT_TRUE(client->ReadFrame(&reply));
  }
  // The last argument turns parse exceptions off: malformed JSON gives a discarded value, so that
  // must be checked before any field is used.
  const auto stats = nlohmann::json::parse(Curl({server_.Url("/api/stats")}), nullptr, false);
  ASSERT_FALSE(stats.is_discarded());
  EXPECT_EQ(stats["tunnels"]["opened"], 2);
  EXPECT_EQ(stats["tunnels"]["with_cookie"], 1);
  EXPECT_EQ(stats["tunnels"]["without_cookie"], 1);
  EXPECT_EQ(stats["tunnels"]["open"], 2);
  EXPECT_EQ(stats["tunnels"]["last_cookie"], "18446744073709551615");
  EXPECT_EQ(StderrLines("seat=PC-07 cookie=18446744073709551615"), 1u);
  EXPECT_EQ(StderrLines("seat=PC-08 cookie=(none)"), 1u);
}

TEST_F(TunnelTest, CookieThatIsNotTextLeavesTheStatsReadable) {
  RawClient client;
  ASSERT_TRUE(client.Connect(server_.port()));
  // 0xFF and 0xFE occur in no valid UTF-8 text, and JSON must be UTF-8, so copying the cookie raw
  // into the stats would make them unparsable. The echo reply shows that the head was taken.
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nUpgrade: tcpsession\r\nseat: PC-1\r\ncookie: \xFF\xFE\r\n\r\n" +
                          NamedRequest(1, "echo", "x")));
  Frame reply;
  ASSERT_TRUE(client.ReadFrame(&reply));
  const auto stats = nlohmann::json::parse(Curl({server_.Url("/api/stats")}), nullptr, false);
  ASSERT_FALSE(stats.is_discarded());
  EXPECT_EQ(stats["tunnels"]["with_cookie"], 1);
}

TEST_F(TunnelTest, UpgradeIsRecognisedWithoutRegardToCase) {
  RawClient client;
  ASSERT_TRUE(client.Connect(server_.port()));
  // Header names and the upgrade value are matched without regard to case, but the seat is data
  // and must be logged exactly as sent.
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nUPGRADE: TcpSession\r\nconnection: Upgrade\r\nSEAT: pc-9\r\n\r\n"));
  ASSERT_TRUE(client.Send(NamedRequest(3, "echo", "case")));
  Frame reply;
  ASSERT_TRUE(client.ReadFrame(&reply));
  EXPECT_EQ(reply.id, 3u);
  EXPECT_EQ(reply.body, "case");
  EXPECT_EQ(StderrLines("seat=pc-9"), 1u);
}

TEST_F(TunnelTest, ManyConnectionsAtOnceAllGetTheirBytes) {
  constexpr int kConnections = 16;
  constexpr int kRequests = 40;
  // Each thread writes only its own slot, and the slots are read after the joins, so no lock is
  // needed. Failures are kept as text because a fatal assertion inside a thread would leave only
  // the lambda, not the test.
  std::vector<std::string> failures(kConnections);
  std::vector<uint64_t> bytes(kConnections, 0);
  std::vector<std::thread> threads;
  for (int c = 0; c < kConnections; ++c) {
    threads.emplace_back([&, c] {
      RawClient client;
      if (!client.Connect(server_.port()) || !client.Send(UpgradeText("PC-" + std::to_string(c)))) {
        failures[c] = "connect";
        return;
      }
      std::mt19937_64 random(c);
      std::map<uint64_t, std::pair<uint64_t, uint32_t>> sent;
      std::string batch;
      for (int i = 0; i < kRequests; ++i) {
        const uint32_t length = 1 + static_cast<uint32_t>(random() % 131072);
        // The + 1 allows a read that ends exactly at the end of the disk, and none can go beyond
        // it.
        const uint64_t offset = random() % (kAlphaSize - length + 1);
        // Ids start at 2^40, so a server that kept only 32 bits would answer with i alone, which
        // is not in sent. Connections share the same ids, so a reply on the wrong one shows by its
        // bytes.
        const uint64_t id = (uint64_t{1} << 40) + i;
        sent[id] = {offset, length};
        bytes[c] += length;
        batch += DataRequest(id, alpha_key(), kAlphaSize, offset, length);
      }
      if (!client.Send(batch)) {
        failures[c] = "send";
        return;
      }
      for (int i = 0; i < kRequests; ++i) {
        Frame frame;
        if (!client.ReadFrame(&frame)) {
          failures[c] = "reply " + std::to_string(i) + " missing";
          return;
        }
        const auto it = sent.find(frame.id);
        if (it == sent.end() || frame.body != alpha_.substr(it->second.first, it->second.second)) {
          failures[c] = "wrong reply for id " + std::to_string(frame.id);
          return;
        }
        // Erasing makes a second reply to the same id fail the lookup, so 40 accepted replies mean
        // each request was answered once.
        sent.erase(it);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  uint64_t total = 0;
  for (int c = 0; c < kConnections; ++c) {
    EXPECT_EQ(failures[c], "") << "connection " << c;
    total += bytes[c];
  }
  const auto stats = nlohmann::json::parse(Curl({server_.Url("/api/stats")}), nullptr, false);
  ASSERT_FALSE(stats.is_discarded());
  EXPECT_EQ(stats["requests"]["data"], kConnections * kRequests);
  // The total adds up requested lengths, so the server's counter must leave out frame headers.
  EXPECT_EQ(stats["data_bytes_sent"]["alpha"], total);
  EXPECT_EQ(stats["data_bytes_sent"]["beta"], 0);
}

// Bad input, each case on a connection of its own.
struct BadInput {
  const char* what;
  // When true, a valid upgrade head goes first and the bytes are taken as frames; when false, they
  // stand in place of the head.
  bool upgrade_first;
  std::string bytes;
};

// Test names carry the case; this keeps ctest's listing readable.
void PrintTo(const BadInput& c, std::ostream* os) { *os << c.what; }

// Eight zero bytes come first, then a block whose first byte claims its length. The real size,
// block_bytes, includes that byte and must be at least 1: (48, 20) claims 48 bytes where 20 are
// present.
std::string DataPayloadWithBlock(uint8_t block_length, size_t block_bytes) {
  std::string payload(8 + block_bytes, '\0');
  payload[8] = static_cast<char>(block_length);
  return payload;
}

// The name length is at byte 8, so payload_length must be at least 9. With (20, 20) only 11 bytes
// follow for a name of 20; with (0, 16) seven follow an empty name.
std::string NamedPayloadWithNameLength(uint8_t name_length, size_t payload_length) {
  std::string payload(payload_length, '\0');
  payload[8] = static_cast<char>(name_length);
  return payload;
}

class TunnelBadInput : public TunnelTest, public ::testing::WithParamInterface<BadInput> {};

// The bystander is connected before the bad input and used again after it; a further connection
// then shows that new clients are still accepted.
TEST_P(TunnelBadInput, ClosesThatConnectionWithOneLogLineAndServesTheOthers) {
  RawClient bystander;
  OpenTunnel(&bystander);
  ASSERT_TRUE(bystander.Send(NamedRequest(1, "echo", "before")));
  Frame reply;
  ASSERT_TRUE(bystander.ReadFrame(&reply));

  RawClient bad;
  ASSERT_TRUE(bad.Connect(server_.port()));
  const std::string head = GetParam().upgrade_first ? UpgradeText("PC-BAD") : "";
  ASSERT_TRUE(bad.Send(head + GetParam().bytes));
  std::string rest;
  ASSERT_TRUE(bad.WaitForClose(&rest));
  EXPECT_EQ(rest, "") << "the server answered bad input";
  EXPECT_EQ(StderrLines("bad input from"), 1u) << server_.Stderr();

  ASSERT_TRUE(bystander.Send(NamedRequest(2, "echo", "after")));
  ASSERT_TRUE(bystander.ReadFrame(&reply));
  EXPECT_EQ(reply.body, "after");
  RawClient next;
  OpenTunnel(&next);
  ASSERT_TRUE(next.Send(DataRequest(3, alpha_key(), kAlphaSize, 0, 100)));
  ASSERT_TRUE(next.ReadFrame(&reply));
  EXPECT_EQ(reply.body, Alpha(0, 100));
}

// The binary head needs its explicit length of 10, or the string would stop at the zero byte. The
// two long payloads are one byte over 64 KiB and 16 MiB; cutting the frames to 200 bytes keeps the
// header that announces the full length.
INSTANTIATE_TEST_SUITE_P(
    Cases, TunnelBadInput,
    ::testing::Values(
        BadInput{"binary_instead_of_a_head", false, std::string("\x16\x03\x01\x02\x00\x01\r\n\r\n", 10)},
        BadInput{"text_instead_of_a_head", false, "hello there\r\n\r\n"},
        BadInput{"head_without_end", false, "GET / HTTP/1.1\r\nX-Long: " + std::string(20000, 'a')},
        // Only the start of the long payload is sent: the server must not wait for the rest.
        BadInput{"request_longer_than_the_limit", true,
                 RawFrame(kDataFn, 1, std::string(65537, '\0')).substr(0, 200)},
        BadInput{"named_message_longer_than_its_limit", true,
                 RawFrame(kNamedFn, 1, std::string(16 * 1024 * 1024 + 1, '\0')).substr(0, 200)},
        BadInput{"read_parameters_longer_than_the_payload", true,
                 RawFrame(kDataFn, 1, DataPayloadWithBlock(48, 20))},
        BadInput{"read_parameters_without_a_key", true, RawFrame(kDataFn, 1, DataPayloadWithBlock(8, 8))},
        BadInput{"data_request_without_parameters", true, RawFrame(kDataFn, 1, std::string(8, '\0'))},
        BadInput{"list_request_without_parameter", true, RawFrame(kListFn, 1, std::string(4, '\0'))},
        BadInput{"named_message_shorter_than_its_name", true,
                 RawFrame(kNamedFn, 1, NamedPayloadWithNameLength(20, 20))},
        BadInput{"named_message_without_trailer", true,
                 RawFrame(kNamedFn, 1, NamedPayloadWithNameLength(0, 16))},
        BadInput{"unknown_request_type", true, RawFrame(0x00070000, 1, std::string(8, '\0'))},
        BadInput{"request_id_zero", true, NamedRequest(0, "echo", "zero")}),
    [](const ::testing::TestParamInfo<BadInput>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace tarnwick::test
