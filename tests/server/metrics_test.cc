// GET /metrics and the by-PC and by-disk counts of /api/stats, after reads
// through real tunnels from several loopback addresses (one PC each), checked
// by a parser of the exposition format.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/metrics_check.h"
#include "server/server_harness.h"

namespace tarnwick::test {
namespace {

using nlohmann::json;

constexpr uint32_t kBlock = 131072;
constexpr uint8_t kDemand = 0;
constexpr uint8_t kClass254 = 1;
constexpr uint8_t kReadAhead = 2;

class MetricsTest : public ServerTest {
 protected:
  // The answer's body; its content type in `*content_type`.
  std::string Scrape(std::string* content_type) {
    const std::string path = (dir_.path() / ("scrape-" + std::to_string(scrapes_++))).string();
    *content_type = Curl({"-o", path, "-w", "%{content_type}", server_.Url("/metrics")});
    std::ifstream in(path, std::ios::binary);
    std::ostringstream body;
    body << in.rdbuf();
    return body.str();
  }
  // Bytes of the whole answer (head and body) that curl got from `source`.
  uint64_t AnsweredBytes(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-o", "/dev/null", "-w", "%{size_header} %{size_download}"};
    all.insert(all.end(), args.begin(), args.end());
    std::istringstream sizes(Curl(all));
    uint64_t head = 0;
    uint64_t body = 0;
    sizes >> head >> body;
    EXPECT_TRUE(sizes) << "curl gave no sizes";
    return head + body;
  }
  // Sends `requests` and reads `count` replies; their body bytes.
  uint64_t Exchange(RawClient& client, const std::string& requests, int count) {
    EXPECT_TRUE(client.Send(requests));
    uint64_t bytes = 0;
    for (int i = 0; i < count; ++i) {
      Frame reply;
      EXPECT_TRUE(client.ReadFrame(&reply)) << "reply " << i;
      bytes += reply.body.size();
    }
    return bytes;
  }

  int scrapes_ = 0;
};

TEST_F(MetricsTest, CountsBytesAndRequestsByOriginPcAndDisk) {
  StartServer();
  const Key beta = server_.disk("beta").key;
  Key unknown = alpha_key();
  unknown[0] ^= 0xFF;

  // PC .2: demand, class 254, read-ahead and an origin no cache sends.
  RawClient pc2;
  OpenTunnel(&pc2, nullptr, "PC-02", "127.0.0.2");
  const uint64_t pc2_bytes = Exchange(
      pc2,
      DataRequest(1, alpha_key(), kAlphaSize, 0, kBlock, kDemand) +
          DataRequest(2, alpha_key(), kAlphaSize, kBlock, kBlock, kDemand) +
          DataRequest(3, alpha_key(), kAlphaSize, 2 * kBlock, kBlock, kDemand) +
          DataRequest(4, alpha_key(), kAlphaSize, 3 * kBlock, kBlock, kClass254) +
          DataRequest(5, alpha_key(), kAlphaSize, kAlphaSize - 5, 5, kClass254) +
          DataRequest(6, beta, kBetaSize, 0, kBetaSize, kReadAhead) +
          DataRequest(7, alpha_key(), kAlphaSize, 100, 10, 7),
      7);
  ASSERT_EQ(pc2_bytes, 3u * kBlock + kBlock + 5 + kBetaSize + 10);

  // PC .3: read-ahead, and a demand read of a disk the server does not have.
  RawClient pc3;
  OpenTunnel(&pc3, nullptr, "PC-03", "127.0.0.3");
  const uint64_t pc3_bytes =
      Exchange(pc3,
               DataRequest(1, alpha_key(), kAlphaSize, 4 * kBlock, kBlock, kReadAhead) +
                   DataRequest(2, alpha_key(), kAlphaSize, 5 * kBlock, kBlock, kReadAhead) +
                   DataRequest(3, unknown, kAlphaSize, 0, kBlock, kDemand) + ListRequest(4, 1),
               4);

  // PC .4 uses the HTTP API only: two pings (one with a method the route
  // refuses) and a path nobody serves.
  const uint64_t ping_bytes =
      AnsweredBytes({"--interface", "127.0.0.4", server_.Url("/api/ping")}) +
      AnsweredBytes({"--interface", "127.0.0.4", "-X", "POST", server_.Url("/api/ping")});
  const uint64_t other_bytes =
      AnsweredBytes({"--interface", "127.0.0.4", server_.Url("/no/such/path?x=1")});

  std::string content_type;
  const std::string text = Scrape(&content_type);
  EXPECT_EQ(content_type, "text/plain; version=0.0.4");

  const uint64_t demand_bytes = 3u * kBlock;
  const uint64_t class254_bytes = kBlock + 5;
  const uint64_t read_ahead_bytes = kBetaSize + 2u * kBlock;
  const uint64_t list_bytes = pc3_bytes - 2u * kBlock;  // the catalogue text
  const std::string p = "tarnwick_server_";
  json samples = json::array({
      Sample(p + "data_requests_total", {{"origin", "demand"}}, 4),
      Sample(p + "data_requests_total", {{"origin", "class254"}}, 2),
      Sample(p + "data_requests_total", {{"origin", "read_ahead"}}, 3),
      Sample(p + "data_requests_total", {{"origin", "other"}}, 1),
      Sample(p + "data_sent_bytes_total", {{"origin", "demand"}}, demand_bytes),
      Sample(p + "data_sent_bytes_total", {{"origin", "class254"}}, class254_bytes),
      Sample(p + "data_sent_bytes_total", {{"origin", "read_ahead"}}, read_ahead_bytes),
      Sample(p + "data_sent_bytes_total", {{"origin", "other"}}, 10),
      Sample(p + "requests_total", {{"type", "data"}}, 10),
      Sample(p + "requests_total", {{"type", "list"}}, 1),
      Sample(p + "pc_data_requests_total", {{"pc", "127.0.0.2"}}, 7),
      Sample(p + "pc_data_requests_total", {{"pc", "127.0.0.3"}}, 3),
      Sample(p + "pc_data_requests_total", {{"pc", "127.0.0.4"}}, 0),
      Sample(p + "pc_data_sent_bytes_total", {{"pc", "127.0.0.2"}}, pc2_bytes),
      Sample(p + "pc_data_sent_bytes_total", {{"pc", "127.0.0.3"}}, 2u * kBlock),
      // Every reply has its 16-byte header; .3's list answer is no data.
      Sample(p + "pc_sent_bytes_total", {{"pc", "127.0.0.2"}}, pc2_bytes + 7 * 16),
      Sample(p + "pc_sent_bytes_total", {{"pc", "127.0.0.3"}}, 2u * kBlock + list_bytes + 4 * 16),
      Sample(p + "pc_sent_bytes_total", {{"pc", "127.0.0.4"}}, ping_bytes + other_bytes),
      Sample(p + "disk_data_requests_total", {{"disk", "alpha"}}, 8),
      Sample(p + "disk_data_requests_total", {{"disk", "beta"}}, 1),
      Sample(p + "disk_data_sent_bytes_total", {{"disk", "alpha"}}, 4u * kBlock + 5 + 10 + 2u * kBlock),
      Sample(p + "disk_data_sent_bytes_total", {{"disk", "beta"}}, kBetaSize),
      Sample(p + "tunnels_open", {}, 2),
      Sample(p + "tunnels_opened_total", {}, 2),
      Sample(p + "bad_input_total", {}, 0),
      // The scrape counts itself as it arrives, not yet as an answer.
      Sample(p + "http_requests_total", {{"route", "/api/ping"}}, 2),
      Sample(p + "http_requests_total", {{"route", "other"}}, 1),
      Sample(p + "http_requests_total", {{"route", "/metrics"}}, 1),
      Sample(p + "http_requests_total", {{"route", "/api/stats"}}, 0),
      Sample(p + "http_responses_total", {{"route", "/api/ping"}, {"code", "200"}}, 1),
      Sample(p + "http_responses_total", {{"route", "/api/ping"}, {"code", "405"}}, 1),
      Sample(p + "http_responses_total", {{"route", "other"}, {"code", "404"}}, 1),
      Sample(p + "http_sent_bytes_total", {{"route", "/api/ping"}}, ping_bytes),
      Sample(p + "http_sent_bytes_total", {{"route", "other"}}, other_bytes),
  });
  const json expectations = {
      {"prefix", "tarnwick_server_"},
      {"samples", samples},
      {"families",
       {{p + "tunnels_open", "gauge"}, {p + "pcs_tracked", "gauge"}, {p + "data_sent_bytes_total", "counter"}}},
      {"absent", json::array({json{{"name", p + "pc_sent_bytes_total"}, {"labels", {{"pc", "other"}}}}})},
      {"label_values",
       {{p + "http_requests_total",
         {{"route",
           {"/api/ping", "/api/disks", "/api/stats", "/api/bytes", "/api/digests", "/api/echo", "/metrics",
            "other"}}}},
        {p + "data_requests_total", {{"origin", {"demand", "class254", "read_ahead", "other"}}}}}},
  };
  EXPECT_TRUE(MetricsHold(dir_, text, expectations));

  // The same figures in /api/stats.
  const json stats = json::parse(Curl({server_.Url("/api/stats")}), nullptr, false);
  ASSERT_TRUE(stats.is_object());
  EXPECT_EQ(stats["by_pc"]["127.0.0.2"],
            (json{{"bytes", pc2_bytes + 7 * 16}, {"data_bytes", pc2_bytes}, {"requests", 7}}));
  EXPECT_EQ(stats["by_pc"]["127.0.0.3"]["requests"], 3);
  EXPECT_EQ(stats["by_pc"]["127.0.0.4"]["bytes"], ping_bytes + other_bytes);
  EXPECT_FALSE(stats["by_pc"].contains("other"));
  EXPECT_EQ(stats["by_disk"]["alpha"], (json{{"bytes", 6u * kBlock + 15}, {"requests", 8}}));
  EXPECT_EQ(stats["by_disk"]["beta"], (json{{"bytes", kBetaSize}, {"requests", 1}}));
  EXPECT_EQ(stats["data_bytes_by_origin"],
            (json{{"demand", demand_bytes},
                  {"demand_class_254", class254_bytes},
                  {"read_ahead", read_ahead_bytes},
                  {"other", 10}}));
  EXPECT_EQ(stats["tracked_limits"]["pcs"], 1024);
  EXPECT_EQ(stats["http_requests_by_route"]["/metrics"], 1);

  // Closed tunnels leave the gauge; their counts stay.
  pc2.ShutdownSend();
  pc3.ShutdownSend();
  EXPECT_TRUE(pc2.WaitForClose());
  EXPECT_TRUE(pc3.WaitForClose());
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {
    closed = json::parse(Curl({server_.Url("/api/stats")}), nullptr, false)["tunnels"]["open"] == 0;
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(MetricsHold(dir_, Scrape(&content_type),
                          {{"samples", json::array({Sample(p + "tunnels_open", {}, 0),
                                                    Sample(p + "tunnels_opened_total", {}, 2),
                                                    Sample(p + "pc_data_requests_total",
                                                           {{"pc", "127.0.0.2"}}, 7)})}}));
}

// Addresses past the cap share one "other" entry, so a flood of addresses
// cannot grow the answer or the server's memory without end.
TEST_F(MetricsTest, AddressesPastTheCapAreCountedTogether) {
  StartServer();
  constexpr int kCap = 1024;
  constexpr int kExtra = 7;
  // 127.0.0.1 first, so that the scrapes below have a slot of their own.
  ASSERT_EQ(Curl({server_.Url("/api/ping")}), R"({"ok":true})");
  const auto address = [](int i) {
    return "127.0." + std::to_string(10 + i / 200) + "." + std::to_string(1 + i % 200);
  };
  for (int i = 0; i < kCap - 1 + kExtra; ++i) {
    RawClient client;
    const std::string source = address(i);
    OpenTunnel(&client, nullptr, "PC", source.c_str());
    ASSERT_EQ(Exchange(client, DataRequest(1, alpha_key(), kAlphaSize, 0, 10), 1), 10u) << source;
  }
  std::string content_type;
  const std::string p = "tarnwick_server_";
  const json expectations = {
      {"samples",
       json::array({Sample(p + "pcs_tracked", {}, kCap),
                    Sample(p + "pc_data_requests_total", {{"pc", address(0)}}, 1),
                    Sample(p + "pc_data_requests_total", {{"pc", address(kCap - 2)}}, 1),
                    Sample(p + "pc_data_requests_total", {{"pc", "other"}}, kExtra),
                    Sample(p + "pc_data_sent_bytes_total", {{"pc", "other"}}, 10 * kExtra),
                    Sample(p + "requests_total", {{"type", "data"}}, kCap - 1 + kExtra)})},
      {"absent", json::array({json{{"name", p + "pc_data_requests_total"}, {"labels", {{"pc", address(kCap - 1)}}}}})},
  };
  EXPECT_TRUE(MetricsHold(dir_, Scrape(&content_type), expectations));
  const json stats = json::parse(Curl({server_.Url("/api/stats")}), nullptr, false);
  EXPECT_EQ(stats["by_pc"].size(), static_cast<size_t>(kCap + 1));
  EXPECT_EQ(stats["by_pc"]["other"]["requests"], kExtra);
}

// Disk names and paths are the operator's, but any printable name must keep
// the answer parseable; a method other than GET is refused.
TEST_F(MetricsTest, DiskNamesAreEscapedAndOnlyGetIsAnswered) {
  alpha_ = ImageBytes(1, kAlphaSize);
  std::string error;
  ASSERT_TRUE(server_.Start(dir_, {"--disk", R"(a"b\c=)" + dir_.WriteFile("q.img", alpha_)}, &error)) << error;
  RawClient client;
  OpenTunnel(&client);
  ASSERT_EQ(Exchange(client, DataRequest(1, server_.disk(R"(a"b\c)").key, kAlphaSize, 0, 100), 1), 100u);
  std::string content_type;
  const std::string p = "tarnwick_server_";
  EXPECT_TRUE(MetricsHold(
      dir_, Scrape(&content_type),
      {{"samples", json::array({Sample(p + "disk_data_sent_bytes_total", {{"disk", R"(a"b\c)"}}, 100)})}}));
  EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", server_.Url("/metrics")}), "405");
}

}  // namespace
}  // namespace tarnwick::test
