// The cafe server's HTTP API on the same port as the tunnel, through curl
// and raw sockets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/api_bytes.h"
#include "server/server_harness.h"

namespace tarnwick::test {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;
using namespace std::string_literals;

// Each test gets a server of its own, started without extra flags, so counters begin at zero.
// Get() is for JSON answers and StatusOf() for the status code alone; tests that care about bytes
// or connections use RawClient.
class HttpApiTest : public ServerTest {
 protected:
  void SetUp() override { StartServer(); }

  json Get(const std::string& target) {
    // The last argument turns exceptions off: bad JSON gives a discarded value, and the failure
    // can name the target.
    const json body = json::parse(Curl({server_.Url(target)}), nullptr, false);
    EXPECT_FALSE(body.is_discarded()) << target << " did not answer JSON";
    return body;
  }
  std::string StatusOf(const std::vector<std::string>& args) {
    // The body is thrown away and curl prints just the status code. The caller's arguments follow,
    // so they may hold options as well as the URL.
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
    // The JSON array must keep the order of the harness's own list.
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
  // One flipped bit makes a key that no disk has. Such a request still counts as a data request
  // but adds no bytes.
  unknown[19] ^= 1;
  ASSERT_TRUE(client.Send(DataRequest(1, alpha_key(), kAlphaSize, 0, 131072) +
                          DataRequest(2, alpha_key(), kAlphaSize, kAlphaSize - 5, 5) +
                          DataRequest(3, unknown, kAlphaSize, 0, 10) +
                          DataRequest(4, server_.disk("beta").key, kBetaSize, 0, kBetaSize) +
                          ListRequest(5, 1) + NamedRequest(6, "echo", "a") + NamedRequest(7, "x", "")));
  // Reading all seven replies first makes sure that the server has handled every request before
  // the counters are fetched.
  for (int i = 0; i < 7; ++i) {
    Frame reply;
    ASSERT_TRUE(client.ReadFrame(&reply));
  }
  const json stats = Get("/api/stats");
  EXPECT_EQ(stats["requests"]["data"], 4);
  EXPECT_EQ(stats["requests"]["list"], 1);
  EXPECT_EQ(stats["requests"]["named"], 2);
  // Requests 1 and 2 succeed on alpha: 131072 + 5 bytes. Request 3 asked for 10 more under the
  // unknown key, and they must not show up here.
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
  // Shares its beginning with a real target, so a match by prefix would wrongly answer 200.
  EXPECT_EQ(StatusOf({server_.Url("/api/pingpong")}), "404");
  // The same target answers GET, so the refusal must be about the method: 405 and not 404.
  EXPECT_EQ(StatusOf({"-X", "POST", "-d", "x=1", server_.Url("/api/ping")}), "405");
}

TEST_F(HttpApiTest, ConnectionIsKeptAliveByDefault) {
  // One curl run, two requests: the second reuses the first's connection.
  const std::string connects = Curl({"-o", "/dev/null", "-o", "/dev/null", "-w", "%{num_connects}\n",
                                     server_.Url("/api/ping"), server_.Url("/api/disks")});
  // num_connects is the number of new connections a transfer needed: one for the first, none for
  // the second.
  EXPECT_EQ(connects, "1\n0\n");
}

// Three requests go out in one send. The last asks for a close, which is what lets ReadToEnd()
// finish. The 404 in the middle has to come between the two 200s.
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
  // Searched from the end. If just one 200 had come, `first` and `third` would be equal and one of
  // the two comparisons below would fail.
  const size_t third = all.rfind("HTTP/1.1 200 OK");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
}

// `head` is the complete request as sent, blank line included; `what` becomes the test's name.
struct CloseRequest {
  const char* what;
  std::string head;
};

// Test names carry the case; this keeps ctest's listing readable.
void PrintTo(const CloseRequest& c, std::ostream* os) { *os << c.what; }

// The fixture is no parameterized one, so the parameter interface is added beside it. SetUp()
// still starts a server for each case.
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

// The two cases close for different reasons: the first asks for it in a header, the second speaks
// HTTP/1.0, where closing is the default.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpApiClose,
    ::testing::Values(
        // The relay asks with a capital C.
        CloseRequest{"connection_close", "GET /api/ping HTTP/1.1\r\nHost: a\r\nConnection: Close\r\n\r\n"},
        CloseRequest{"http_1_0", "GET /api/ping HTTP/1.0\r\n\r\n"}),
    [](const ::testing::TestParamInfo<CloseRequest>& info) { return std::string(info.param.what); });

// The POST is refused, yet its 5 bytes must still be consumed. Left in the stream they would make
// the next request start with "helloGET", which the check for "bad input" on stderr would show.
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

// The answers in `all`, a stream of HTTP/1.1 answers with Content-Length:
// each one's head and body. False when the stream does not split up so.
struct SplitAnswer {
  std::string head;
  std::string body;
};

// Works on its own copy of the stream and cuts one answer off the front per round. An empty stream
// gives true and no answers, so callers must check the count as well.
bool SplitAnswers(std::string all, std::vector<SplitAnswer>* answers) {
  while (!all.empty()) {
    const size_t end = all.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    // The head keeps its closing blank line, hence the 4 characters added.
    SplitAnswer answer{all.substr(0, end + 4), {}};
    const size_t field = answer.head.find("Content-Length: ");
    if (field == std::string::npos) return false;
    // "Content-Length: " is 16 characters long, and stoul() stops at the line end after the
    // digits.
    const size_t length = std::stoul(answer.head.substr(field + 16));
    // The stream ended inside this body. Without the check substr() would quietly return a shorter
    // one.
    if (all.size() < end + 4 + length) return false;
    answer.body = all.substr(end + 4, length);
    // Drops the head and exactly `length` bytes of body. With a head of 80 bytes and a length of
    // 5, the next answer starts at byte 85.
    all.erase(0, end + 4 + length);
    answers->push_back(std::move(answer));
  }
  return true;
}

// The requests are also the expected answers: body i must equal request i byte for byte. The last
// one has to ask for a close, or ReadToEnd() would not see the end of the stream.
struct EchoCase {
  const char* what;
  std::vector<std::string> requests;  // sent in one go; the last one closes
};

void PrintTo(const EchoCase& c, std::ostream* os) { *os << c.what; }

class HttpApiEcho : public HttpApiTest, public ::testing::WithParamInterface<EchoCase> {};

// The requests are joined into one send, so the server has to find the borders between them
// itself. A border in the wrong place shows as a wrong body or a wrong number of answers.
TEST_P(HttpApiEcho, AnswersEachRequestExactlyAsItArrived) {
  RawClient client;
  ASSERT_TRUE(client.Connect(server_.port()));
  std::string sent;
  for (const std::string& request : GetParam().requests) sent += request;
  ASSERT_TRUE(client.Send(sent));
  std::string all;
  ASSERT_TRUE(client.ReadToEnd(&all)) << "the server kept the connection open";
  std::vector<SplitAnswer> answers;
  ASSERT_TRUE(SplitAnswers(all, &answers)) << all;
  ASSERT_EQ(answers.size(), GetParam().requests.size()) << all;
  for (size_t i = 0; i < answers.size(); ++i) {
    // Adds the index of the answer to failure messages, which the pipelined case needs.
    SCOPED_TRACE(i);
    EXPECT_THAT(answers[i].head, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(answers[i].head, HasSubstr("Content-Type: text/plain\r\n"));
    EXPECT_EQ(answers[i].body, GetParam().requests[i]);
  }
}

// The binary body is 6 bytes: a, b, a zero, CR, LF and c. Its literal ends in `s` because a plain
// one would stop at the zero. The chunked request must come back with its chunk sizes still in
// place, not as the decoded "abc".
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpApiEcho,
    ::testing::Values(
        // Field names, spacing and order stay as they came.
        EchoCase{"get_with_query",
                 {"GET /api/echo/x?y=1 HTTP/1.1\r\nhost:  a \r\nX-Odd:v\r\n"
                  "Connection: Close\r\n\r\n"}},
        EchoCase{"post_with_binary_body",
                 {"POST /api/echo HTTP/1.1\r\nHost: a\r\nContent-Length: 6\r\n"
                  "Connection: close\r\n\r\nab\0\r\nc"s}},
        EchoCase{"chunked_body",
                 {"PUT /api/echoes HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
                  "Connection: close\r\n\r\n3\r\nabc\r\n0\r\n\r\n"}},
        // Each answer holds its own request only.
        EchoCase{"pipelined",
                 {"GET /api/echo/1 HTTP/1.1\r\nHost: a\r\n\r\n",
                  "POST /api/echo/2 HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nxyz",
                  "GET /api/echo/3 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"}}),
    [](const ::testing::TestParamInfo<EchoCase>& info) { return std::string(info.param.what); });

// For a status other than 200 `length` is not looked at.
struct BytesCase {
  const char* what;
  std::string query;
  unsigned status;
  size_t length;  // of the pattern, for status 200
};

void PrintTo(const BytesCase& c, std::ostream* os) { *os << c.what; }

class HttpApiBytes : public HttpApiTest, public ::testing::WithParamInterface<BytesCase> {};

TEST_P(HttpApiBytes, AnswersThePatternOrRefuses) {
  const BytesCase& c = GetParam();
  // The body goes to a file, which leaves curl's output to the status and content type alone and
  // keeps up to 64 MiB of binary data out of it.
  const std::string body_path = (dir_.path() / "bytes.out").string();
  const std::string code = Curl({"-o", body_path, "-w", "%{http_code} %{content_type}",
                                 server_.Url("/api/bytes" + c.query)});
  // A refusal is checked by its status and by its JSON content type, not by its text.
  if (c.status != 200) {
    EXPECT_EQ(code, std::to_string(c.status) + " application/json");
    return;
  }
  EXPECT_EQ(code, "200 application/octet-stream");
  std::ifstream in(body_path, std::ios::binary);
  const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(body.size(), c.length);
  // Compared inside EXPECT_TRUE so that a mismatch does not print both strings, which can be 64
  // MiB each.
  EXPECT_TRUE(body == ApiBytes(c.length)) << "the bytes are not the pattern";
}

// The limit is 64 * 1024 * 1024 = 67108864 bytes and is itself allowed; one byte more answers 400.
// A count of 0 is valid and gives an empty body, while a missing one is refused. "12x" shows that
// leading digits are not enough.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpApiBytes,
    ::testing::Values(BytesCase{"none", "?n=0", 200, 0},
                      // Past 8192 the pattern's second term begins to count.
                      BytesCase{"some", "?a=b&n=70001", 200, 70001},
                      BytesCase{"the_limit", "?n=67108864", 200, 67108864},
                      BytesCase{"above_the_limit", "?n=67108865", 400, 0},
                      BytesCase{"not_a_number", "?n=12x", 400, 0},
                      BytesCase{"negative", "?n=-1", 400, 0},
                      BytesCase{"no_count", "", 400, 0}),
    [](const ::testing::TestParamInfo<BytesCase>& info) { return std::string(info.param.what); });

// The count is a valid one, so the method is the one reason left for a refusal.
TEST_F(HttpApiTest, BytesTakeGetOnly) {
  EXPECT_EQ(StatusOf({"-X", "POST", "-d", "x", server_.Url("/api/bytes?n=1")}), "405");
}

// The knobs for tests of a relay: a server that takes a request and never
// answers, and one whose answer stops halfway; both keep the connection
// open, and the tunnel protocol beside them is as ever.
class HttpApiFault : public ServerTest {
 protected:
  // A request that asks the server to close after its answer, on a client
  // whose reads give up after `quiet`.
  void Ask(RawClient* client, const std::string& target) {
    ASSERT_TRUE(client->Connect(server_.port(), kQuiet));
    ASSERT_TRUE(client->Send("GET " + target + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  }
  void ExpectTunnelAnswers() {
    RawClient tunnel;
    OpenTunnel(&tunnel);
    ASSERT_TRUE(tunnel.Send(NamedRequest(1, "echo", "still")));
    Frame reply;
    ASSERT_TRUE(tunnel.ReadFrame(&reply));
    EXPECT_EQ(reply.id, 1u);
  }

  static constexpr std::chrono::milliseconds kQuiet{1000};
};

TEST_F(HttpApiFault, HangTakesRequestsAndNeverAnswers) {
  StartServer({"--http-hang"});
  RawClient first, second;
  Ask(&first, "/api/ping");
  Ask(&second, "/api/bytes?n=10");
  for (RawClient* client : {&first, &second}) {
    std::string got;
    EXPECT_FALSE(client->ReadToEnd(&got)) << "the server closed";
    EXPECT_EQ(got, "");
  }
  ExpectTunnelAnswers();
}

// The answer the server writes for a request that closes.
std::string ClosingAnswer(const std::string& type, const std::string& body) {
  return "HTTP/1.1 200 OK\r\nServer: tarnwick-server\r\nContent-Type: " + type +
         "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

struct StallCase {
  const char* what;
  std::string target;
  std::string whole;  // the answer the server would write
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.what; }

class HttpApiStall : public HttpApiFault, public ::testing::WithParamInterface<StallCase> {};

TEST_P(HttpApiStall, SendsHalfTheAnswerAndKeepsTheConnection) {
  const StallCase& c = GetParam();
  StartServer({"--http-stall"});
  RawClient client;
  Ask(&client, c.target);
  std::string got;
  EXPECT_FALSE(client.ReadToEnd(&got)) << "the server closed";
  EXPECT_TRUE(got == c.whole.substr(0, c.whole.size() / 2))
      << got.size() << " bytes of " << c.whole.size();
  ExpectTunnelAnswers();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpApiStall,
    ::testing::Values(StallCase{"in_the_body", "/api/bytes?n=100000",
                                ClosingAnswer("application/octet-stream", ApiBytes(100000))},
                      StallCase{"in_the_head", "/api/ping",
                                ClosingAnswer("application/json", R"({"ok":true})")}),
    [](const ::testing::TestParamInfo<StallCase>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace tarnwick::test
