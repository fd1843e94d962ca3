// The host's side of peer exchange on the real host and plug-in: the blocks
// that GET /host/status counts after NBD reads and pushes, and the pull
// messages of POST /host/pull, caught by a UDP socket of the test on
// 127.0.0.1 that the host is told to send to (--peer-udp-port).
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "host_program/endpoint_fixture.h"
#include "host_program/host_metrics_check.h"
#include "support/eventually.h"
#include "support/image_bytes.h"

namespace tarnwick::test {
namespace {

using boost::asio::ip::udp;
using nlohmann::json;

uint64_t Little(const std::string& bytes, size_t at, size_t size) {
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i) value |= uint64_t{static_cast<uint8_t>(bytes.at(at + i))} << (8 * i);
  return value;
}

class PeerHostTest : public EndpointTest {
 protected:
  PeerHostTest() {
    socket_.open(udp::v4());
    socket_.bind(udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    socket_.non_blocking(true);
  }

  std::vector<std::string> ExtraHostArgs() const override {
    return {"--peer-udp-port", std::to_string(socket_.local_endpoint().port())};
  }
  // Made-up blocks and disks are pushed here: the server cannot vouch.
  std::vector<std::string> ExtraServerArgs() const override { return {"--no-digests"}; }

  // The host's status; null when it has none.
  json Status() {
    const CurlAnswer answer = Call("GET", "/host/status");
    EXPECT_EQ(answer.code, 200) << answer.body;
    return json::parse(answer.body, nullptr, false);
  }

  // "read", "pushed" and "held" of disk `name`, in that order.
  std::vector<uint64_t> Blocks(const std::string& name) {
    const json status = Status();
    if (!status.is_object()) return {};
    for (const json& disk : status["disks"]) {
      if (disk.value("name", "") != name || !disk.contains("blocks")) continue;
      const json& blocks = disk["blocks"];
      return {blocks.value("read", uint64_t{99}), blocks.value("pushed", uint64_t{99}),
              blocks.value("held", uint64_t{99})};
    }
    return {};
  }

  // Asked again while the plug-in has not yet heard that its server cannot
  // vouch (the answer is "pending" until then).
  CurlAnswer Push(const HostDiskLine& disk, uint64_t offset, std::string_view data) {
    const std::string body = PushBody(disk, 44, offset, static_cast<uint32_t>(data.size()), data);
    CurlAnswer answer;
    for (int attempt = 0; attempt < 100; ++attempt) {
      answer = Call("POST", "/VorEzoRoduvad/post_file_data", body);
      if (answer.body.find("0x8000000A") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return answer;
  }

  // The next datagram, waited for a bounded time; empty when none comes.
  std::string NextDatagram() {
    std::string datagram;
    Eventually([&] {
      std::string buffer(4096, '\0');
      udp::endpoint from;
      boost::system::error_code error;
      const size_t n = socket_.receive_from(boost::asio::buffer(buffer), from, 0, error);
      if (error) return false;
      datagram = buffer.substr(0, n);
      return true;
    }, kWait);
    return datagram;
  }

  boost::asio::io_context io_;
  udp::socket socket_{io_};
};

std::string StoredAnswer(const std::string& code) {
  return "{\"code\":\"" + code + "\",\"cmd\":\"post_file_data\"}";
}

TEST_F(PeerHostTest, StatusCountsTheBlocksReadAndThePushesStored) {
  const HostDiskLine* alpha = host_.disk("alpha");
  ASSERT_NE(alpha, nullptr);
  using Counts = std::vector<uint64_t>;
  ASSERT_EQ(Blocks("alpha"), (Counts{0, 0, 0}));
  EXPECT_EQ(Status().value("other_pushes", -1), 0);

  // Blocks 1, 2 and 3.
  std::string read, error;
  ASSERT_TRUE(ReadExport("alpha", kBlock + 5, 2 * kBlock, &read, &error)) << error;
  EXPECT_EQ(Blocks("alpha"), (Counts{3, 0, 3}));

  EXPECT_EQ(Push(*alpha, 0, ImageBytes(5, kBlock)).body, StoredAnswer("0x0"));
  EXPECT_EQ(Blocks("alpha"), (Counts{3, 1, 4}));
  // Already cached by the read: refused, not counted.
  EXPECT_EQ(Push(*alpha, kBlock, ImageBytes(6, kBlock)).body, StoredAnswer("0xC0000154"));
  // Refused as malformed.
  EXPECT_EQ(Call("POST", "/VorEzoRoduvad/post_file_data", std::string(48, '\0')).code, 200);
  EXPECT_EQ(Blocks("alpha"), (Counts{3, 1, 4}));

  // A disk this host does not serve: the plug-in stores it all the same.
  HostDiskLine stranger = *alpha;
  stranger.key_hex = std::string(40, 'E');
  EXPECT_EQ(Push(stranger, 0, ImageBytes(7, 100)).body, StoredAnswer("0x0"));
  EXPECT_EQ(Status().value("other_pushes", -1), 1);
  EXPECT_EQ(Blocks("alpha"), (Counts{3, 1, 4}));
  EXPECT_EQ(Blocks("beta"), (Counts{0, 0, 0}));
  EXPECT_EQ(Blocks("gamma"), (Counts{0, 0, 0}));
}

TEST_F(PeerHostTest, StatusAndMetricsCountTheBytesPushedAndRead) {
  const HostDiskLine* alpha = host_.disk("alpha");
  ASSERT_NE(alpha, nullptr);
  // The disk's last block is short: its push carries only the disk's end.
  const uint64_t last = alpha->size / kBlock * kBlock;
  EXPECT_EQ(Push(*alpha, last, ImageBytes(8, alpha->size - last)).body, StoredAnswer("0x0"));
  EXPECT_EQ(Push(*alpha, 0, ImageBytes(9, kBlock)).body, StoredAnswer("0x0"));
  std::string read, error;
  ASSERT_TRUE(ReadExport("alpha", kBlock, 3000, &read, &error)) << error;

  const uint64_t pushed = alpha->size - last + kBlock;
  const json status = Status();
  for (const json& disk : status["disks"]) {
    SCOPED_TRACE(disk.dump());
    const bool is_alpha = disk.value("name", "") == "alpha";
    EXPECT_EQ(disk["bytes"].value("pushed", uint64_t{99}), is_alpha ? pushed : 0u);
    EXPECT_EQ(disk["bytes"].value("nbd_read", uint64_t{99}), is_alpha ? 3000u : 0u);
    // Every push came from this machine's loopback address.
    const json by = is_alpha ? json({{"127.0.0.1", pushed}}) : json::object();
    EXPECT_EQ(disk["bytes"]["pushed_by"], by);
  }
  const json disk = {{"disk", "alpha"}};
  EXPECT_TRUE(HostMetricsHold(
      dir_, host_.HttpUrl("/metrics"),
      json::array({
          MetricSample("tarnwick_host_peer_pushed_bytes_total", disk, "eq", pushed),
          MetricSample("tarnwick_host_push_answers_total", {{"disk", "alpha"}, {"answer", "stored"}},
                       "eq", 2),
          MetricSample("tarnwick_host_nbd_read_bytes_total", disk, "eq", 3000),
          MetricSample("tarnwick_host_blocks_seen", {{"disk", "alpha"}, {"via", "push"}}, "eq", 2),
      })));
}

TEST_F(PeerHostTest, PullSendsTheDisksBlocksWithThisHostsHttpPortAsThePushPort) {
  const HostDiskLine* beta = host_.disk("beta");
  ASSERT_NE(beta, nullptr);
  const CurlAnswer answer = Call("POST", "/host/pull?disk=beta&peers=127.0.0.1");
  ASSERT_EQ(answer.code, 200) << answer.body;
  const json sent = json::parse(answer.body, nullptr, false);
  EXPECT_EQ(sent.value("push_port", 0), host_.http_port());
  EXPECT_EQ(sent.value("messages", 0), 1);

  const std::string message = NextDatagram();
  // beta: 2 blocks and a bit.
  ASSERT_EQ(message.size(), 36u + 3 * 8 + 1);
  EXPECT_EQ(message.substr(0, 4), "pull");
  EXPECT_EQ(Little(message, 6, 2), host_.http_port());
  EXPECT_EQ(Little(message, 8, 4), 0x7F000001u);
  std::string key_hex = beta->key_hex;
  for (char& c : key_hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(Hex(message.substr(12, 20)), key_hex);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(Little(message, 36 + 8 * i, 8), i * kBlock);
  EXPECT_EQ(message.back(), 1);

  EXPECT_EQ(Call("POST", "/host/pull?disk=delta&peers=127.0.0.1").code, 400);
}

}  // namespace
}  // namespace tarnwick::test
