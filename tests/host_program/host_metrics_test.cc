// The host's own figures after real NBD reads: GET /metrics checked by the
// Prometheus client's parser (metrics_check.py under Debian's python3),
// the byte counts of GET /host/status, and GET /host/history, whose samples
// grow and come to show the reads.
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "host_program/host_metrics_check.h"
#include "host_program/host_program_fixture.h"
#include "host_program/nbd_wire.h"
#include "support/child_process.h"
#include "support/eventually.h"

namespace tarnwick::test {
namespace {

using nlohmann::json;
constexpr uint64_t kBlock = 131072;
// Tarnwick.ini of the fixture: CacheSize 1, in GiB.
constexpr uint64_t kCapacityBytes = uint64_t{1} << 30;

struct NbdReadCase {
  uint64_t offset;
  uint32_t length;
};

// Within one block, across two, and the first again, which the cache holds.
const std::vector<NbdReadCase> kReads = {{0, 4096}, {120000, 20000}, {0, 4096}};
// One plug-in read per block that each NBD read touches.
constexpr uint64_t kPluginReads = 1 + 2 + 1;

class HostFiguresTest : public HostWithDisksTest {
 protected:
  // The reads of kReads on one connection to "alpha", every byte checked,
  // then a read past the end, which the host refuses without the plug-in.
  void ReadAlpha(RawClient* client) {
    ASSERT_TRUE(client->Connect(host_.nbd_port()));
    uint64_t size = 0;
    uint16_t flags = 0;
    std::string error;
    ASSERT_TRUE(nbd::OpenExport(client, "alpha", &size, &flags, &error)) << error;
    uint64_t cookie = 1;
    for (const NbdReadCase& read : kReads) {
      ASSERT_TRUE(client->Send(nbd::Request(nbd::kCmdRead, cookie, read.offset, read.length)));
      nbd::SimpleReply reply;
      ASSERT_TRUE(nbd::ReadSimpleReply(client, &reply));
      ASSERT_EQ(reply.cookie, cookie);
      ASSERT_EQ(reply.error, 0u);
      std::string bytes;
      ASSERT_TRUE(client->Read(read.length, &bytes));
      ASSERT_EQ(bytes, Image("alpha").substr(read.offset, read.length));
      ++cookie;
    }
    ASSERT_TRUE(client->Send(nbd::Request(nbd::kCmdRead, cookie, size, 512)));
    nbd::SimpleReply refused;
    ASSERT_TRUE(nbd::ReadSimpleReply(client, &refused));
    ASSERT_NE(refused.error, 0u);
  }

  json GetJson(const std::string& target) {
    const std::string body = Curl({host_.HttpUrl(target)});
    json parsed = json::parse(body, nullptr, false);
    EXPECT_TRUE(parsed.is_object()) << target << ": " << body;
    return parsed;
  }
};

uint64_t ReadBytes() {
  uint64_t bytes = 0;
  for (const NbdReadCase& read : kReads) bytes += read.length;
  return bytes;
}

TEST_F(HostFiguresTest, MetricsAreParseableAndMatchTheReadsDone) {
  RawClient client;
  ASSERT_NO_FATAL_FAILURE(ReadAlpha(&client));

  const json alpha = {{"disk", "alpha"}};
  const json beta = {{"disk", "beta"}};
  json samples = json::array({
      MetricSample("tarnwick_host_nbd_reads_total", alpha, "eq", kReads.size()),
      MetricSample("tarnwick_host_nbd_read_bytes_total", alpha, "eq", ReadBytes()),
      MetricSample("tarnwick_host_nbd_read_errors_total", alpha, "eq", 0),
      MetricSample("tarnwick_host_nbd_reads_total", beta, "eq", 0),
      MetricSample("tarnwick_host_nbd_read_seconds_count", alpha, "eq", kReads.size()),
      MetricSample("tarnwick_host_nbd_read_seconds_bucket", {{"disk", "alpha"}, {"le", "+Inf"}},
                   "eq", kReads.size()),
      MetricSample("tarnwick_host_nbd_read_seconds_sum", alpha, "ge", 0),
      MetricSample("tarnwick_host_nbd_read_seconds_count", beta, "eq", 0),
      // The first read found nothing in the cache: it waited.
      MetricSample("tarnwick_host_plugin_reads_total", {{"disk", "alpha"}, {"wait", "waited"}},
                   "ge", 1),
      MetricSample("tarnwick_host_plugin_reads_total", {{"disk", "alpha"}, {"wait", "waited"}},
                   "le", kPluginReads),
      MetricSample("tarnwick_host_plugin_reads_total", {{"disk", "alpha"}, {"wait", "none"}}, "le",
                   kPluginReads - 1),
      MetricSample("tarnwick_host_peer_pushed_bytes_total", alpha, "eq", 0),
      MetricSample("tarnwick_host_pulls_sent_total", alpha, "eq", 0),
      MetricSample("tarnwick_host_push_answers_total", {{"disk", "alpha"}, {"answer", "stored"}},
                   "eq", 0),
      // Blocks 0 and 1 of alpha came in through the reads.
      MetricSample("tarnwick_host_blocks_seen", {{"disk", "alpha"}, {"via", "read"}}, "eq", 2),
      MetricSample("tarnwick_host_blocks_seen", {{"disk", "alpha"}, {"via", "any"}}, "eq", 2),
      MetricSample("tarnwick_host_disk_size_bytes", alpha, "eq", Image("alpha").size()),
      MetricSample("tarnwick_host_disk_info",
                   {{"disk", "alpha"},
                    {"export", host_.NbdUri("alpha")},
                    {"key", host_.disk("alpha")->key_hex}},
                   "eq", 1),
      // The raw client is still connected.
      MetricSample("tarnwick_host_nbd_connections", json::object(), "eq", 1),
      MetricSample("tarnwick_host_cache_capacity_bytes", json::object(), "eq", kCapacityBytes),
      MetricSample("tarnwick_host_uptime_seconds", json::object(), "ge", 0),
      MetricSample("tarnwick_host_process_resident_memory_bytes", json::object(), "ge", 1 << 20),
      MetricSample("tarnwick_host_process_threads", json::object(), "ge", 2),
      // Standard streams, listeners and the client's socket at least.
      MetricSample("tarnwick_host_process_open_descriptors", json::object(), "ge", 5),
  });
  // The two plug-in read figures add up to the blocks read.
  samples.push_back({{"sum",
                      {{{"name", "tarnwick_host_plugin_reads_total"},
                        {"labels", {{"disk", "alpha"}, {"wait", "none"}}}},
                       {{"name", "tarnwick_host_plugin_reads_total"},
                        {"labels", {{"disk", "alpha"}, {"wait", "waited"}}}}}},
                     {"eq", kPluginReads}});

  EXPECT_TRUE(HostMetricsHold(dir_, host_.HttpUrl("/metrics"), samples));
}

TEST_F(HostFiguresTest, StatusShowsBytesReadAndPushedPerDisk) {
  RawClient client;
  ASSERT_NO_FATAL_FAILURE(ReadAlpha(&client));
  const json status = GetJson("/host/status");
  for (const json& disk : status["disks"]) {
    SCOPED_TRACE(disk.dump());
    const bool is_alpha = disk.value("name", "") == "alpha";
    ASSERT_TRUE(disk.contains("bytes"));
    EXPECT_EQ(disk["bytes"].value("nbd_read", uint64_t{99}), is_alpha ? ReadBytes() : 0u);
    EXPECT_EQ(disk["bytes"].value("pushed", uint64_t{99}), 0u);
  }
}

TEST_F(HostFiguresTest, HistoryGrowsASampleASecondAndShowsTheReads) {
  const json first = GetJson("/host/history");
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first.value("interval_s", 0), 1);
  EXPECT_EQ(first.value("span_s", 0), 600);
  EXPECT_EQ(first.value("capacity_blocks", uint64_t{0}), kCapacityBytes / kBlock);
  ASSERT_EQ(first["disks"].size(), ThreeDisks().size());
  std::vector<std::string> names;
  for (const json& disk : first["disks"]) {
    names.push_back(disk.value("name", ""));
    EXPECT_EQ(disk.value("export", ""), host_.NbdUri(names.back()));
    EXPECT_EQ(disk.value("size", uint64_t{0}), ImageSizes().at(names.back()));
  }
  const size_t alpha = std::find(names.begin(), names.end(), "alpha") - names.begin();
  ASSERT_LT(alpha, names.size());

  RawClient client;
  ASSERT_NO_FATAL_FAILURE(ReadAlpha(&client));
  // A sample taken after the reads shows them; until then, samples are added.
  json history;
  const bool shown = Eventually(
      [&] {
        history = GetJson("/host/history");
        const json& samples = history["samples"];
        return !samples.empty() && samples.back()["nbd_read_bytes"] == ReadBytes();
      },
      std::chrono::seconds(20));
  ASSERT_TRUE(shown) << history.dump();
  const json& samples = history["samples"];
  EXPECT_GT(samples.size(), first["samples"].size());
  EXPECT_LE(samples.size(), 600u);
  EXPECT_GE(history.value("now_s", 0.0), samples.back().value("t", 1e9));
  for (size_t i = 1; i < samples.size(); ++i) {
    EXPECT_GT(samples[i].value("t", 0.0), samples[i - 1].value("t", 0.0));
    // Counters since the start never go back.
    EXPECT_GE(samples[i].value("nbd_reads", 0u), samples[i - 1].value("nbd_reads", 0u));
  }
  const json& last = samples.back();
  ASSERT_EQ(last["disks"].size(), names.size());
  const json& disk = last["disks"][alpha];
  EXPECT_EQ(disk.value("nbd_reads", 0u), kReads.size());
  EXPECT_EQ(disk.value("nbd_read_bytes", uint64_t{0}), ReadBytes());
  EXPECT_EQ(disk.value("reads_no_wait", 0u) + disk.value("reads_waited", 0u), kPluginReads);
  EXPECT_EQ(disk.value("held_blocks", 0u), 2u);
  EXPECT_EQ(disk.value("peer_bytes", 99u), 0u);
  EXPECT_EQ(last.value("nbd_reads", 0u), kReads.size());
  EXPECT_EQ(last.value("reads_no_wait", 0u) + last.value("reads_waited", 0u), kPluginReads);
  EXPECT_EQ(last.value("pulls_sent", 99u), 0u);
}

}  // namespace
}  // namespace tarnwick::test
