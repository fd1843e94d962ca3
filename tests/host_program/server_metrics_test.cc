// The data server's /metrics after the real plug-in has read a disk through
// the host's NBD export: demand and read-ahead fetches show under their own
// origins, and the figures by origin, by PC and by disk agree.
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "gtest/gtest.h"
#include "host_program/host_program_fixture.h"
#include "server/metrics_check.h"
#include "support/child_process.h"

namespace tarnwick::test {
namespace {

using nlohmann::json;
using ServerMetricsTest = HostWithDisksTest;

uint64_t Sum(const json& object) {
  uint64_t sum = 0;
  for (const auto& [name, value] : object.items()) {
    sum += value.is_object() ? value.value("data_bytes", value.value("bytes", uint64_t{0}))
                             : value.get<uint64_t>();
  }
  return sum;
}

TEST_F(ServerMetricsTest, ReadsThroughThePluginShowByOriginPcAndDisk) {
  const uint64_t size = ImageSizes().at("alpha");
  // One read at a time, a block each: every read after the first finds the
  // blocks that read-ahead asked for.
  const std::string copy = OutputPath("alpha.copy");
  std::string out;
  ASSERT_EQ(RunProgram("nbdcopy",
                       {"--synchronous", "--connections=1", "--request-size=131072",
                        host_.NbdUri("alpha"), copy},
                       &out, kToolTimeout),
            0)
      << out;
  ASSERT_EQ(FirstDifference(ReadFileBytes(copy), Image("alpha")), std::string::npos);

  // Read-ahead may still be on its way: wait until the server's counts stand still.
  json stats;
  uint64_t last = ~uint64_t{0};
  for (int i = 0; i < 200; ++i) {
    stats = json::parse(Curl({server_.Url("/api/stats")}), nullptr, false);
    ASSERT_TRUE(stats.is_object());
    const uint64_t requests = stats["requests"]["data"].get<uint64_t>();
    if (requests == last) break;
    last = requests;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Every byte of the disk came from the server at least once, all of it to
  // this PC's address, and the three ways of counting agree.
  EXPECT_GE(stats["by_disk"]["alpha"]["bytes"].get<uint64_t>(), size);
  EXPECT_EQ(Sum(stats["by_pc"]), Sum(stats["data_bytes_by_origin"]));
  EXPECT_EQ(Sum(stats["by_pc"]), Sum(stats["data_bytes_sent"]));
  EXPECT_EQ(stats["by_pc"]["127.0.0.1"]["data_bytes"], Sum(stats["by_pc"]));
  EXPECT_EQ(stats["by_pc"]["127.0.0.1"]["requests"], stats["requests"]["data"]);

  const std::string path = OutputPath("metrics.txt");
  const std::string content_type = Curl({"-o", path, "-w", "%{content_type}", server_.Url("/metrics")});
  EXPECT_EQ(content_type, "text/plain; version=0.0.4");
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string p = "tarnwick_server_";
  const auto at_least = [](const std::string& name, const json& labels, double min) {
    return json{{"name", name}, {"labels", labels.is_null() ? json::object() : labels}, {"min", min}};
  };
  const json& origins = stats["data_by_origin"];
  const json expectations = {
      {"samples",
       json::array({
           at_least(p + "data_requests_total", {{"origin", "demand"}}, 1),
           at_least(p + "data_requests_total", {{"origin", "read_ahead"}}, 1),
           Sample(p + "data_requests_total", {{"origin", "demand"}}, origins["demand"]),
           Sample(p + "data_requests_total", {{"origin", "read_ahead"}}, origins["read_ahead"]),
           Sample(p + "data_requests_total", {{"origin", "class254"}}, 0),
           Sample(p + "pc_data_requests_total", {{"pc", "127.0.0.1"}}, stats["requests"]["data"]),
           Sample(p + "pc_data_sent_bytes_total", {{"pc", "127.0.0.1"}}, Sum(stats["by_pc"])),
           Sample(p + "disk_data_sent_bytes_total", {{"disk", "alpha"}}, stats["by_disk"]["alpha"]["bytes"]),
           at_least(p + "tunnels_open", {}, 1),
       })},
  };
  EXPECT_TRUE(MetricsHold(dir_, text.str(), expectations)) << stats.dump();
}

}  // namespace
}  // namespace tarnwick::test
