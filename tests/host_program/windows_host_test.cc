// The Windows tarnwick-host.exe with Tarnwick.dll, under wine, against the
// Linux tarnwick-server, read from Linux with nbdcopy; its block counts and
// pull messages (caught by a UDP socket of the test), its discovery
// broadcasts on loopback (wine names the interfaces as Linux does), its
// metrics and history. Skipped when the
// Windows build (TARNWICK_WINDOWS_BUILD) has not made those files.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "host/pc_directory.h"
#include "server/server_harness.h"
#include "host_program/host_metrics_check.h"
#include "host_program/host_process.h"
#include "host_program/host_program_fixture.h"
#include "host_program/windows_pc.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/image_bytes.h"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;

// Three full blocks of 131072 bytes and a last one of 777, 393993 bytes in all, so the disk ends
// in a partial block and counts as 4 blocks in the checks below.
constexpr size_t kDiskSize = 3 * 131072 + 777;

class WindowsHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!WindowsBuildPresent()) GTEST_SKIP() << "no Windows build at " TARNWICK_WINDOWS_BUILD;
    const std::string failed = PrepareWindowsPc(pc_);
    ASSERT_TRUE(failed.empty()) << failed;

    image_ = ImageBytes(31, kDiskSize);
    const std::string path = dir_.WriteFile("delta.img", image_);
    std::string error;
    ASSERT_TRUE(server_.Start(dir_, {"--disk", "delta=" + path + ":1"}, &error)) << error;
    ASSERT_TRUE(pc_.WriteIni({{"local", {{"netbar", "1"}}},
                              {"PluginChannel",
                               {{"SrvAddr", server_.address()},
                                {"ThreadNum", "8"},
                                {"CacheSize", "1"},
                                {"pfa2", "3,1,3"}}}}))
        << pc_.error();
  }

  // GoogleTest runs this even when SetUp skipped or failed, so Stop can be reached with a server
  // that was never started.
  void TearDown() override { server_.Stop(); }

  // Starts the host under wine with `extra` arguments.
  void StartHost(HostProcess* host, const std::vector<std::string>& extra = {}) {
    HostProcess::Options options;
    options.stderr_path = (dir_.path() / "host.err").string();
    options.tolerate_other_lines = true;
    options.ready_timeout = 120s;
    std::vector<std::string> args = WineHostCommand(pc_);
    for (const std::string& arg : HostArgs({1})) args.push_back(arg);
    for (const std::string& arg : extra) args.push_back(arg);
    std::string error;
    ASSERT_TRUE(host->Start("env", args, options, &error))
        << error << "\nstderr:\n"
        << ReadFileBytes(options.stderr_path);
  }

  TempDir dir_;
  PcDirectory pc_;
  ServerProcess server_;
  std::string image_;
};

TEST_F(WindowsHostTest, ServesADiskThatNbdcopyReadsExactly) {
  HostProcess host;
  StartHost(&host);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NE(host.disk("delta"), nullptr);
  EXPECT_EQ(host.disk("delta")->size, kDiskSize);

  const std::string copy = (dir_.path() / "delta.copy").string();
  std::string out;
  ASSERT_EQ(RunProgram("nbdcopy", {host.NbdUri("delta"), copy}, &out, kToolTimeout), 0) << out;
  EXPECT_EQ(FirstDifference(ReadFileBytes(copy), image_), std::string::npos);
}

TEST_F(WindowsHostTest, ItsMetricsAndHistoryShowTheReads) {
  HostProcess host;
  StartHost(&host);
  ASSERT_FALSE(HasFatalFailure());
  std::string out;
  ASSERT_EQ(RunProgram("nbdcopy", {host.NbdUri("delta"), "null:"}, &out, kToolTimeout), 0) << out;

  const nlohmann::json disk = {{"disk", "delta"}};
  const nlohmann::json none = nlohmann::json::object();
  EXPECT_TRUE(HostMetricsHold(
      dir_, host.HttpUrl("/metrics"),
      nlohmann::json::array({
          MetricSample("tarnwick_host_nbd_read_bytes_total", disk, "eq", kDiskSize),
          MetricSample("tarnwick_host_nbd_read_errors_total", disk, "eq", 0),
          MetricSample("tarnwick_host_nbd_read_seconds_count", disk, "ge", 1),
          MetricSample("tarnwick_host_cache_capacity_bytes", none, "eq", 1 << 30),
          MetricSample("tarnwick_host_process_resident_memory_bytes", none, "ge", 1 << 20),
          MetricSample("tarnwick_host_process_threads", none, "ge", 2),
      })));

  nlohmann::json history;
  EXPECT_TRUE(Eventually(
      [&] {
        history = nlohmann::json::parse(Curl({"-sS", host.HttpUrl("/host/history")}), nullptr,
                                        false);
        return history.is_object() && !history["samples"].empty() &&
               history["samples"].back()["nbd_read_bytes"] == kDiskSize;
      },
      30s))
      << history.dump();
}

TEST_F(WindowsHostTest, CountsTheBlocksItReadAndSendsPullMessages) {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket peer(io);
  peer.open(boost::asio::ip::udp::v4());
  // Port 0 lets the system pick a free port. The bind comes before StartHost because the chosen
  // number is one of the host's arguments.
  peer.bind({boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  HostProcess host;
  StartHost(&host, {"--peer-udp-port", std::to_string(peer.local_endpoint().port())});
  ASSERT_FALSE(HasFatalFailure());

  std::string out;
  ASSERT_EQ(RunProgram("nbdcopy", {host.NbdUri("delta"), "null:"}, &out, kToolTimeout), 0) << out;
  const auto status = nlohmann::json::parse(Curl({"-sS", host.HttpUrl("/host/status")}), nullptr, false);
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ(status["disks"][0]["blocks"], nlohmann::json::parse(R"({"read":4,"pushed":0,"held":4})"));

  const auto sent = nlohmann::json::parse(
      Curl({"-sS", "-X", "POST", host.HttpUrl("/host/pull?disk=delta&peers=127.0.0.1")}), nullptr,
      false);
  EXPECT_EQ(sent.value("offsets", 0), 4) << sent.dump();
  // Sent before the answer: it is there.
  peer.non_blocking(true);
  std::string message(4096, '\0');
  boost::asio::ip::udp::endpoint from;
  boost::system::error_code error;
  // The socket is non-blocking, so a missing datagram shows up as an error instead of a hang. The
  // resize cuts the 4096-byte buffer down to what arrived.
  message.resize(peer.receive_from(boost::asio::buffer(message), from, 0, error));
  ASSERT_FALSE(error) << error.message();
  // One 8-byte entry for each of the 4 offsets, plus 37 other bytes, makes 69.
  EXPECT_EQ(message.size(), 36u + 4 * 8 + 1);
  EXPECT_EQ(message.substr(0, 4), "pull");
  // The port is stored low byte first: 8080 would arrive as 0x90, 0x1F and be put together as 0x90
  // | 0x1F00.
  EXPECT_EQ(static_cast<uint8_t>(message[6]) | static_cast<uint8_t>(message[7]) << 8,
            host.http_port());
}

TEST_F(WindowsHostTest, BroadcastsItsGroupOnTheNamedInterfaceAndSkipsItsOwnAnswer) {
  constexpr uint32_t kGroup = 0xC0FFEE01;
  boost::asio::io_context io;
  // On the wildcard address: a socket bound to 127.0.0.1 gets no broadcasts.
  boost::asio::ip::udp::socket peer(io);
  peer.open(boost::asio::ip::udp::v4());
  peer.bind({boost::asio::ip::udp::v4(), 0});
  HostProcess host;
  StartHost(&host, {"--group", std::to_string(kGroup), "--peers", "auto", "--peer-interface", "lo",
                    "--discovery-every-ms", "100", "--peer-udp-port",
                    std::to_string(peer.local_endpoint().port())});
  ASSERT_FALSE(HasFatalFailure());

  // The next broadcast; the wait only catches one that never comes.
  peer.non_blocking(true);
  boost::asio::ip::udp::endpoint from;
  const auto next = [&] {
    std::string message(64, '\0');
    const bool came = Eventually(
        [&] {
          boost::system::error_code error;
          const size_t length = peer.receive_from(boost::asio::buffer(message), from, 0, error);
          if (error) return false;
          message.resize(length);
          return true;
        },
        30s);
    return came ? message : std::string("(none)");
  };
  // Each round is answered from this PC's own address, as its own plug-in
  // does: after several rounds it is still no peer.
  for (int round = 0; round < 4; ++round) {
    ASSERT_EQ(next(), std::string("disc") + std::string(20, '\0') + "\x01\xEE\xFF\xC0")
        << ReadFileBytes((dir_.path() / "host.err").string());
    EXPECT_EQ(from.address().to_string(), "127.0.0.1");
    peer.send_to(boost::asio::buffer("disc", 4), from);
  }

  const auto status =
      nlohmann::json::parse(Curl({"-sS", host.HttpUrl("/host/status")}), nullptr, false);
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ(status.value("group", int64_t{-1}), int64_t{kGroup});
  EXPECT_EQ(status["peers"], nlohmann::json::array());
}

}  // namespace
}  // namespace tarnwick::test
