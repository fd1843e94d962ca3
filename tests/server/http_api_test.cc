// The cafe server's HTTP API on the same port as the tunnel, through curl.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/server_harness.h"

namespace tarnwick::test {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;

class HttpApiTest : public ServerTest {
 protected:
  void SetUp() override { StartServer(); }

  json Get(const std::string& target) {
    const json body = json::parse(Curl({server_.Url(target)}), nullptr, false);
    EXPECT_FALSE(body.is_discarded()) << target << " did not answer JSON";
    return body;
  }
  std::string StatusOf(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-o", "/dev/null", "-w", "%{http_code}"};
    all.insert(all.end(), args.begin(), args.end());
    return Curl(all);
  }
};

TEST_F(HttpApiTest, PingAnswersOk) {
  EXPECT_EQ(Curl({server_.Url("/api/ping")}), R"({"ok":true})");
  EXPECT_EQ(Curl({server_.Url("/api/ping?from=barserver")}), R"({"ok":true})");
}

TEST_F(HttpApiTest, DisksAnswerTheCatalogue) {
  const json disks = Get("/api/disks");
  ASSERT_TRUE(disks.is_array());
  ASSERT_EQ(disks.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const DiskLine& line = server_.disks()[i];
    EXPECT_EQ(disks[i]["name"], line.name);
    EXPECT_EQ(disks[i]["key"], line.key_hex);
    EXPECT_EQ(disks[i]["size"], line.size);
    EXPECT_EQ(disks[i]["app"], line.app);
  }
}

TEST_F(HttpApiTest, StatsCountRequestsByTypeAndDataBytesByDisk) {
  RawClient client;
  OpenTunnel(&client);
  Key unknown = alpha_key();
  unknown[19] ^= 1;
  ASSERT_TRUE(client.Send(DataRequest(1, alpha_key(), kAlphaSize, 0, 131072) +
                          DataRequest(2, alpha_key(), kAlphaSize, kAlphaSize - 5, 5) +
                          DataRequest(3, unknown, kAlphaSize, 0, 10) +
                          DataRequest(4, server_.disk("beta").key, kBetaSize, 0, kBetaSize) +
                          ListRequest(5, 1) + NamedRequest(6, "echo", "a") + NamedRequest(7, "x", "")));
  for (int i = 0; i < 7; ++i) {
    Frame reply;
    ASSERT_TRUE(client.ReadFrame(&reply));
  }
  const json stats = Get("/api/stats");
  EXPECT_EQ(stats["requests"]["data"], 4);
  EXPECT_EQ(stats["requests"]["list"], 1);
  EXPECT_EQ(stats["requests"]["named"], 2);
  EXPECT_EQ(stats["data_bytes_sent"]["alpha"], 131072 + 5);
  EXPECT_EQ(stats["data_bytes_sent"]["beta"], kBetaSize);
  EXPECT_EQ(stats["tunnels"]["opened"], 1);
  EXPECT_EQ(stats["bad_input"], 0);
  // This request is counted as it is answered.
  EXPECT_EQ(stats["http_requests"], 1);
}

TEST_F(HttpApiTest, OtherTargetsAreNotFoundAndOtherMethodsNotAllowed) {
  EXPECT_EQ(StatusOf({server_.Url("/api/nothing")}), "404");
  EXPECT_EQ(StatusOf({server_.Url("/")}), "404");
  EXPECT_EQ(StatusOf({server_.Url("/api/pingpong")}), "404");
  EXPECT_EQ(StatusOf({"-X", "POST", "-d", "x=1", server_.Url("/api/ping")}), "405");
}

TEST_F(HttpApiTest, ConnectionIsKeptAliveByDefault) {
  // One curl run, two requests: the second reuses the first's connection.
  const std::string connects = Curl({"-o", "/dev/null", "-o", "/dev/null", "-w", "%{num_connects}\n",
                                     server_.Url("/api/ping"), server_.Url("/api/disks")});
  EXPECT_EQ(connects, "1\n0\n");
}

TEST_F(HttpApiTest, PipelinedRequestsOnOneConnectionAreAnsweredInOrder) {
  RawClient client;
  ASSERT_TRUE(client.Connect(server_.port()));
  ASSERT_TRUE(client.Send(
      "GET /api/ping HTTP/1.1\r\nHost: a\r\n\r\n"
      "GET /api/nothing HTTP/1.1\r\nHost: a\r\n\r\n"
      "GET /api/ping HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  std::string all;
  ASSERT_TRUE(client.ReadToEnd(&all));
  const size_t first = all.find("HTTP/1.1 200 OK");
  const size_t second = all.find("HTTP/1.1 404 Not Found");
  const size_t third = all.rfind("HTTP/1.1 200 OK");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
}

struct CloseRequest {
  const char* what;
  std::string head;
};

// Test names carry the case; this keeps ctest's listing readable.
void PrintTo(const CloseRequest& c, std::ostream* os) { *os << c.what; }

class HttpApiClose : public HttpApiTest, public ::testing::WithParamInterface<CloseRequest> {};

TEST_P(HttpApiClose, AnswerSaysCloseAndTheServerCloses) {
  RawClient client;
  ASSERT_TRUE(client.Connect(server_.port()));
  ASSERT_TRUE(client.Send(GetParam().head));
  std::string answer;
  ASSERT_TRUE(client.ReadToEnd(&answer)) << "the server kept the connection open";
  EXPECT_THAT(answer, HasSubstr(" 200 OK\r\n"));
  EXPECT_THAT(answer, HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(answer, HasSubstr("Content-Type: application/json\r\n"));
  EXPECT_THAT(answer, ::testing::EndsWith("\r\n\r\n{\"ok\":true}"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpApiClose,
    ::testing::Values(
        // The relay asks with a capital C.
        CloseRequest{"connection_close", "GET /api/ping HTTP/1.1\r\nHost: a\r\nConnection: Close\r\n\r\n"},
        CloseRequest{"http_1_0", "GET /api/ping HTTP/1.0\r\n\r\n"}),
    [](const ::testing::TestParamInfo<CloseRequest>& info) { return std::string(info.param.what); });

TEST_F(HttpApiTest, RequestWithABodyIsReadWhole) {
  // A body that arrives after the head must not be taken for the next request.
  RawClient client;
  ASSERT_TRUE(client.Connect(server_.port()));
  ASSERT_TRUE(client.Send("POST /api/ping HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n"));
  ASSERT_TRUE(client.Send("hello"));
  ASSERT_TRUE(client.Send("GET /api/ping HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  std::string all;
  ASSERT_TRUE(client.ReadToEnd(&all));
  EXPECT_THAT(all, HasSubstr("405 Method Not Allowed"));
  EXPECT_THAT(all, ::testing::EndsWith("{\"ok\":true}"));
  EXPECT_EQ(StderrLines("bad input"), 0u);
}

}  // namespace
}  // namespace tarnwick::test
