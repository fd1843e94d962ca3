// The host's HTTP server in process, driven by a plain client: routing and
// the answers a handler's outcome gives, keep-alive, the body and header
// limits, every IHttpSession and IHttpReqPack call, handlers that block, and
// stopping.
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "host/http/http_limits.h"
#include "http/server_fixture.h"
#include "http/test_client.h"
#include "support/eventually.h"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;

struct RouteCase {
  const char* label;
  std::string request;
  unsigned status;
  const char* type;                 // nullptr: not checked
  std::optional<std::string> body;  // nothing: not checked
  const char* allow = nullptr;      // the Allow field; nullptr: none
};

std::ostream& operator<<(std::ostream& os, const RouteCase& c) { return os << c.label; }

// Builds a request without a body or a length field; the empty line ends it. The target goes in
// unchanged, which lets a case send one without a leading slash.
std::string Request(const char* method, const char* target) {
  return std::string(method) + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

class RouteTest : public ServerFixture, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RouteTest, AnswersAsTheRouteOrHandlerDecides) {
  const RouteCase& c = GetParam();
  TestClient client(port());
  ASSERT_TRUE(client.connected()) << client.error();
  ASSERT_TRUE(client.Send(c.request)) << client.error();
  HttpReply reply;
  ASSERT_TRUE(client.Read(&reply)) << client.error();
  EXPECT_EQ(reply.result_int(), c.status);
  if (c.type != nullptr) {
    EXPECT_EQ(reply[http::field::content_type], c.type);
  }
  if (c.body) {
    EXPECT_EQ(reply.body(), *c.body);
  }
  if (c.allow != nullptr) {
    EXPECT_EQ(reply[http::field::allow], c.allow);
  } else {
    EXPECT_EQ(reply.count(http::field::allow), 0u);
  }
  // Whatever the outcome, the connection serves the next request.
  ASSERT_TRUE(client.Send(GetRequest("/echo/next"))) << client.error();
  ASSERT_TRUE(client.Read(&reply)) << client.error();
  EXPECT_EQ(reply.body(), "verb=2 target=/echo/next");
}

INSTANTIATE_TEST_SUITE_P(
    Targets, RouteTest,
    ::testing::Values(
        RouteCase{"Unknown", Request("GET", "/nothing"), 404, nullptr, std::nullopt},
        RouteCase{"SlashAlone", Request("GET", "/"), 404, nullptr, std::nullopt},
        RouteCase{"NameRunsOn", Request("GET", "/echoX"), 404, nullptr, std::nullopt},
        RouteCase{"NoLeadingSlash", Request("GET", "echo"), 404, nullptr, std::nullopt},
        RouteCase{"NameAlone", Request("GET", "/echo"), 200, "text/plain", "verb=2 target=/echo"},
        RouteCase{"NameThenPath", Request("GET", "/echo/a/b?c=d"), 200, "text/plain",
                  "verb=2 target=/echo/a/b?c=d"},
        RouteCase{"NameThenQuery", Request("GET", "/echo?q"), 200, "text/plain",
                  "verb=2 target=/echo?q"},
        RouteCase{"OtherVerb", Request("DELETE", "/echo"), 200, "text/plain",
                  "verb=1 target=/echo"},
        RouteCase{"PostBody", PostRequest("/echo", std::string("he\0llo", 6)), 201,
                  "application/x-echo", std::string("he\0llo", 6)},
        RouteCase{"EmptyPost", PostRequest("/echo", ""), 201, "application/x-echo", ""},
        RouteCase{"ChunkedPost",
                  "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
                  201, "application/x-echo", "abcde"},
        RouteCase{"Declined", Request("GET", "/decline"), 404, "text/plain", "Not Found\n"},
        RouteCase{"HandledWithoutAnswer", Request("GET", "/silent"), 500, nullptr, std::nullopt},
        RouteCase{"HandlerThrows", Request("GET", "/throws"), 500, nullptr, std::nullopt},
        RouteCase{"SecondAnswerRefused", Request("GET", "/twice"), 200, "text/plain", "first"},
        RouteCase{"HostRoute", Request("GET", "/host/status"), 200, "application/json",
                  kStatusBody},
        RouteCase{"HostRouteWithQuery", Request("GET", "/host/status?x=1"), 200, "application/json",
                  kStatusBody},
        RouteCase{"HostRouteLonger", Request("GET", "/host/status/x"), 404, nullptr, std::nullopt},
        // A host path asked with a verb it does not take names those it does.
        RouteCase{"HostRouteOtherVerb", Request("POST", "/host/status"), 405, "text/plain",
                  "Method Not Allowed\n", "GET, HEAD"},
        RouteCase{"HostRouteOtherVerbWithQuery", Request("DELETE", "/host/status?x"), 405,
                  nullptr, std::nullopt, "GET, HEAD"},
        RouteCase{"PrefixRoute", PostRequest("/host/in/a?b=c", std::string("x\0y", 3)), 200,
                  "text/plain",
                  std::string("/host/in/ verb=4 target=/host/in/a?b=c body=x\0y", 47)},
        RouteCase{"PrefixAlone", PostRequest("/host/in/", ""), 200, "text/plain",
                  "/host/in/ verb=4 target=/host/in/ body="},
        RouteCase{"LongerPrefixFirst", PostRequest("/host/in/deep/x", "b"), 200, "text/plain",
                  "/host/in/deep/ verb=4 target=/host/in/deep/x body=b"},
        RouteCase{"ExactBeforePrefix", PostRequest("/host/in/deep/exact?q", "b"), 200,
                  "text/plain", "/host/in/deep/exact verb=4 target=/host/in/deep/exact?q body=b"},
        RouteCase{"PrefixBeyondExact", PostRequest("/host/in/deep/exactly", ""), 200,
                  "text/plain", "/host/in/deep/ verb=4 target=/host/in/deep/exactly body="},
        // The prefix is matched against the path, not the query.
        RouteCase{"PrefixInQueryOnly", PostRequest("/host/x?/host/in/", ""), 404, nullptr,
                  std::nullopt},
        RouteCase{"PrefixCutShort", PostRequest("/host/in", ""), 404, nullptr, std::nullopt},
        RouteCase{"PrefixOtherVerb", Request("GET", "/host/in/a"), 405, nullptr, std::nullopt,
                  "POST"},
        RouteCase{"ExactAndPrefixOtherVerb", Request("PUT", "/host/in/deep/exact"), 405, nullptr,
                  std::nullopt, "POST"},
        // Paths of the plug-in's handlers keep their answers whatever the verb.
        RouteCase{"HandlerPathOtherVerb", Request("PUT", "/decline"), 404, nullptr,
                  std::nullopt},
        // The longest target taken.
        RouteCase{"LongestTarget",
                  Request("GET", ("/echo/" + std::string(host::kHttpTargetLimit - 6, 't')).c_str()),
                  200, "text/plain",
                  "verb=2 target=/echo/" + std::string(host::kHttpTargetLimit - 6, 't')}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ServerFixture, AnAnswerToHeadCarriesTheLengthButNoBody) {
  TestClient client(port());
  ASSERT_TRUE(client.Send(Request("HEAD", "/echo") + GetRequest("/echo"))) << client.error();
  HttpReply reply;
  ASSERT_TRUE(client.Read(&reply, kClientLimit, /*head_only=*/true)) << client.error();
  EXPECT_EQ(reply.result_int(), 200u);
  EXPECT_EQ(reply[http::field::content_length], "19");  // "verb=3 target=/echo"
  // No body bytes came between the two answers.
  ASSERT_TRUE(client.Read(&reply)) << client.error();
  EXPECT_EQ(reply.body(), "verb=2 target=/echo");

  // A GET route of the host's own answers HEAD the same way.
  ASSERT_TRUE(client.Send(Request("HEAD", "/host/status") + GetRequest("/echo"))) << client.error();
  ASSERT_TRUE(client.Read(&reply, kClientLimit, /*head_only=*/true)) << client.error();
  EXPECT_EQ(reply.result_int(), 200u);
  EXPECT_EQ(reply[http::field::content_type], "application/json");
  EXPECT_EQ(reply[http::field::content_length], std::to_string(sizeof(kStatusBody) - 1));
  ASSERT_TRUE(client.Read(&reply)) << client.error();
  EXPECT_EQ(reply.body(), "verb=2 target=/echo");
}

TEST_F(ServerFixture, ASecondAnswerIsRefusedAndItsCompletionNotKept) {
  TestClient client(port());
  ASSERT_TRUE(client.Send(GetRequest("/twice"))) << client.error();
  HttpReply reply;
  ASSERT_TRUE(client.Read(&reply)) << client.error();
  EXPECT_EQ(reply.body(), "first");
  // Having the first answer does not prove that the handler has recorded the outcome of its later
  // attempts, so the test polls until ran is set and only then takes a copy of the record.
  ASSERT_TRUE(Eventually([&] { return probe_.twice().ran; }));
  const Probe::Twice twice = probe_.twice();
  EXPECT_FALSE(twice.second_respond);
  EXPECT_FALSE(twice.late_raw);
  EXPECT_EQ(twice.completion_copies, 0);
  // Nothing of the refused answers reaches the client.
  ASSERT_TRUE(client.Send(GetRequest("/echo"))) << client.error();
  ASSERT_TRUE(client.Read(&reply)) << client.error();
  EXPECT_EQ(reply.body(), "verb=2 target=/echo");
}

TEST_F(ServerFixture, PipelinedRequestsAreAnsweredInOrder) {
  TestClient client(port());
  // Four requests in one write, with a POST body and an unknown target in the middle: the server
  // has to find where each request ends, and a 404 must not drop the ones queued behind it.
  ASSERT_TRUE(client.Send(GetRequest("/echo/1") + PostRequest("/echo", "two") +
                          GetRequest("/nothing") + GetRequest("/echo/4")))
      << client.error();
  const std::vector<std::string> expected = {"verb=2 target=/echo/1", "two", "Not Found\n",
                                             "verb=2 target=/echo/4"};
  for (const std::string& body : expected) {
    HttpReply reply;
    ASSERT_TRUE(client.Read(&reply)) << client.error();
    EXPECT_EQ(reply.body(), body);
  }
}

// Bodies around the size the server reads at once, one behind the other on
// one connection: each arrives whole, and what follows it in the same read
// is the next request.
TEST_F(ServerFixture, PipelinedLargeBodiesArriveWholeAndInOrder) {
  constexpr std::size_t kChunk = host::kHttpBodyReadChunk;
  const std::vector<std::size_t> sizes = {131132, kChunk, kChunk + 1, 3, 2 * kChunk - 1, 131132};
  std::vector<std::string> bodies;
  std::string requests;
  for (std::size_t n = 0; n < sizes.size(); ++n) {
    std::string body(sizes[n], '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13 + n + i / 512);
    requests += PostRequest("/echo", body);
    bodies.push_back(std::move(body));
  }
  TestClient client(port());
  HttpReply first;
  ASSERT_TRUE(client.SendAndRead(requests, &first)) << client.error();
  for (std::size_t n = 0; n < bodies.size(); ++n) {
    SCOPED_TRACE("body " + std::to_string(n));
    HttpReply reply;
    if (n == 0) {
      reply = std::move(first);
    } else {
      ASSERT_TRUE(client.Read(&reply)) << client.error();
    }
    EXPECT_EQ(reply.result_int(), 201u);
    ASSERT_EQ(reply.body().size(), bodies[n].size());
    EXPECT_TRUE(reply.body() == bodies[n]);
  }
}

TEST_F(ServerFixture, ConnectionCloseIsHonoured) {
  TestClient client(port());
  ASSERT_TRUE(client.Send(GetRequest("/echo", "Connection: close\r\n"))) << client.error();
  HttpReply reply;
  ASSERT_TRUE(client.Read(&reply)) << client.error();
  EXPECT_FALSE(reply.keep_alive());
  std::string rest;
  // An empty rest after a successful read to the close shows that the server itself ended the
  // connection and sent nothing after the answer.
  EXPECT_TRUE(client.ReadToClose(&rest)) << client.error();
  EXPECT_EQ(rest, "");
}

TEST_F(ServerFixture, SendRawSendsTheBytesAsTheWholeAnswerAndCloses) {
  TestClient client(port());
  ASSERT_TRUE(client.Send(GetRequest("/raw"))) << client.error();
  std::string bytes;
  // Read as bytes rather than as a parsed reply, so that anything the server added before or after
  // the handler's data would show in the comparison.
  ASSERT_TRUE(client.ReadToClose(&bytes)) << client.error();
  EXPECT_EQ(bytes, std::string(kRawAnswer, sizeof(kRawAnswer) - 1));
  ExpectRawAnswerCompletedOnce();
}

TEST_F(ServerFixture, SendRawToAClientThatWentAwayCompletesOnceWithTheError) {
  {
    TestClient client(port());
    ASSERT_TRUE(client.Send(GetRequest("/rawlate"))) << client.error();
    // The handler has to be running before the client goes away; otherwise the reset could end the
    // connection before the request was ever handed over, and no completion would be due.
    ASSERT_TRUE(probe_.WaitForWaiting(1, 10s));
    // A reset makes the server's later send fail, whereas after an ordinary close the first bytes
    // could still be accepted.
    client.Close(/*reset=*/true);
  }
  probe_.Release();
  ASSERT_TRUE(probe_.WaitForCompletions(1, 10s));
  // Once Stop has returned, the counters are final, so a completion called twice is seen as 2
  // here.
  server_->Stop();
  const Probe::Completion completion = probe_.completion();
  EXPECT_EQ(completion.calls, 1);
  EXPECT_NE(completion.code, 0);
  EXPECT_FALSE(completion.message.empty());
  // The byte count reports what was sent before the error, which has to be short of the whole
  // answer.
  EXPECT_LT(completion.bytes, kLateRawSize);
}

TEST_F(ServerFixture, ABlockedHandlerDoesNotHoldUpOtherClients) {
  TestClient slow(port());
  ASSERT_TRUE(slow.Send(GetRequest("/slow"))) << slow.error();
  ASSERT_TRUE(probe_.WaitForWaiting(1, 10s));
  for (int i = 0; i < 3; ++i) {
    TestClient other(port());
    ASSERT_TRUE(other.Send(GetRequest("/echo"))) << other.error();
    HttpReply reply;
    ASSERT_TRUE(other.Read(&reply)) << other.error();
    EXPECT_EQ(reply.body(), "verb=2 target=/echo");
  }
  // Still one waiting handler: the three answers came while it was blocked, not after it had
  // finished.
  EXPECT_EQ(probe_.waiting(), 1);
  probe_.Release();
  HttpReply reply;
  ASSERT_TRUE(slow.Read(&reply)) << slow.error();
  EXPECT_EQ(reply.body(), "slow done");
}

struct BodyCase {
  const char* label;
  std::size_t size;
  bool expect_continue;
  unsigned status;
};

std::ostream& operator<<(std::ostream& os, const BodyCase& c) { return os << c.label; }

class BodyLimitTest : public ServerFixture, public ::testing::WithParamInterface<BodyCase> {};

// With Expect, only the head is sent at first, and the server must decide from the declared
// length: either 413 and a close, with the body never sent, or 100, after which the body follows
// and the real answer is read at the end. Without Expect, head and body are sent together and the
// branch finishes the case itself. An accepted body must come back unchanged.
TEST_P(BodyLimitTest, TakesBodiesUpToTheLimitAndRefusesLarger) {
  const BodyCase& c = GetParam();
  std::string body(c.size, '\0');
  // The i / 4096 term changes the pattern from one 4096-byte stretch to the next, so swapped or
  // repeated stretches are noticed: byte 0 is 0 and byte 4096 is 1, although 7 * 4096 is 0 modulo
  // 256.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 4096);
  const std::string request =
      PostRequest("/echo", body, c.expect_continue ? "Expect: 100-continue\r\n" : "");
  // PostRequest puts the body last, so what is left after taking off its size is the length of the
  // head and the offset at which the body starts.
  const std::size_t head = request.size() - body.size();
  TestClient client(port());
  HttpReply reply;
  if (c.expect_continue) {
    ASSERT_TRUE(client.Send(std::string_view(request).substr(0, head))) << client.error();
    ASSERT_TRUE(client.Read(&reply)) << client.error();
    if (c.status == 413) {
      EXPECT_EQ(reply.result_int(), 413u);
      std::string rest;
      EXPECT_TRUE(client.ReadToClose(&rest)) << client.error();
      return;
    }
    ASSERT_EQ(reply.result_int(), 100u);
    ASSERT_TRUE(client.Send(std::string_view(request).substr(head))) << client.error();
  } else {
    ASSERT_TRUE(client.SendAndRead(request, &reply)) << client.error();
    EXPECT_EQ(reply.result_int(), c.status);
    if (c.status == 413) {
      std::string rest;
      EXPECT_TRUE(client.ReadToClose(&rest)) << client.error();
      return;
    }
    // The size is asserted first and the content compared as a truth value, so a failure reports
    // two numbers instead of dumping both bodies.
    ASSERT_EQ(reply.body().size(), body.size());
    EXPECT_TRUE(reply.body() == body);
    return;
  }
  ASSERT_TRUE(client.Read(&reply)) << client.error();
  EXPECT_EQ(reply.result_int(), c.status);
  ASSERT_EQ(reply.body().size(), body.size());
  EXPECT_TRUE(reply.body() == body);
}

// The limit is inclusive: a body of exactly kHttpBodyLimit bytes is accepted, and one byte more is
// refused, with or without the Expect field.
INSTANTIATE_TEST_SUITE_P(
    Sizes, BodyLimitTest,
    ::testing::Values(BodyCase{"NearTheLimit", host::kHttpBodyLimit - 100, false, 201},
                      BodyCase{"AtTheLimit", host::kHttpBodyLimit, false, 201},
                      BodyCase{"AboveTheLimit", host::kHttpBodyLimit + 1, false, 413},
                      BodyCase{"AtTheLimitAfterContinue", host::kHttpBodyLimit, true, 201},
                      BodyCase{"AboveTheLimitBeforeContinue", host::kHttpBodyLimit + 1, true, 413}),
    [](const auto& info) { return std::string(info.param.label); });

struct RefusalCase {
  const char* label;
  std::string request;
  unsigned status;
};

std::ostream& operator<<(std::ostream& os, const RefusalCase& c) { return os << c.label; }

class RefusalTest : public ServerFixture, public ::testing::WithParamInterface<RefusalCase> {};

// Unlike the routing errors, which keep the connection, these end it: the reply must announce the
// close and the server must carry it out without sending anything more.
TEST_P(RefusalTest, AnswersAndCloses) {
  TestClient client(port());
  HttpReply reply;
  ASSERT_TRUE(client.SendAndRead(GetParam().request, &reply)) << client.error();
  EXPECT_EQ(reply.result_int(), GetParam().status);
  EXPECT_FALSE(reply.keep_alive());
  std::string rest;
  EXPECT_TRUE(client.ReadToClose(&rest)) << client.error();
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RefusalTest,
    ::testing::Values(
        RefusalCase{"Garbage", "NOT HTTP AT ALL\r\n\r\n", 400},
        RefusalCase{"BadLength", "POST /echo HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400},
        RefusalCase{"HugeHeader",
                    GetRequest("/echo", "X-Big: " + std::string(64 * 1024, 'b') + "\r\n"), 431},
        RefusalCase{"HeadJustTooLong",
                    GetRequest("/echo", "X-Big: " + std::string(host::kHttpHeadLimit, 'b') + "\r\n"),
                    431},
        RefusalCase{"TargetTooLong",
                    GetRequest("/echo/" + std::string(host::kHttpTargetLimit - 5, 't')), 414},
        // A request line that alone is longer than a whole head may be.
        RefusalCase{"RequestLineTooLong",
                    GetRequest("/echo/" + std::string(2 * host::kHttpHeadLimit, 't')), 414},
        RefusalCase{"TooLongForAHostRoute",
                    GetRequest("/host/status?" + std::string(host::kHttpTargetLimit, 'q')), 414},
        RefusalCase{"DeclaredTooLong",
                    "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                        std::to_string(host::kHttpBodyLimit + 1) + "\r\n\r\nsome of it",
                    413},
        RefusalCase{"ChunkTooLong",
                    "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "900000\r\nsome of it",
                    413}),
    [](const auto& info) { return std::string(info.param.label); });

struct PackCase {
  const char* label;
  std::string request;
  const char* summary;
  const char* body;
};

std::ostream& operator<<(std::ostream& os, const PackCase& c) { return os << c.label; }

class PackTest : public ServerFixture, public ::testing::WithParamInterface<PackCase> {};

// The reply body is the summary the handler got, and the test then compares it with what the pack
// yields after the handler is done. Changes made in the handler must appear in the serialised
// request along with the client's untouched fields.
TEST_P(PackTest, ChangesAndSerialisesTheRequestAfterTheHandler) {
  const PackCase& c = GetParam();
  TestClient client(port());
  ASSERT_TRUE(client.Send(c.request)) << client.error();
  HttpReply reply;
  ASSERT_TRUE(client.Read(&reply)) << client.error();
  EXPECT_EQ(reply.body(), c.summary);
  // The test takes the pack over from the probe and has to release it, which the thread below does
  // after its last use.
  IHttpReqPack* pack = probe_.TakePack();
  ASSERT_NE(pack, nullptr);
  // The handler has returned; the pack goes on living, on another thread.
  std::string wire, summary;
  std::thread user([&] {
    wire = Collect(&IHttpReqPack::Serialize, pack);
    summary = Collect(&IHttpReqPack::GetSummary, pack);
    pack->Release();
  });
  // The strings are written by the other thread, so they may be read only after the join.
  user.join();
  EXPECT_EQ(summary, c.summary);
  const std::string line = std::string(c.summary) + " HTTP/1.1\r\n";
  EXPECT_EQ(wire.substr(0, line.size()), line) << wire;
  const std::size_t end = wire.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << wire;
  // Keeping the line end of the last field lets every field, the last one included, be searched
  // for as a whole line between two line ends.
  const std::string head = wire.substr(0, end + 2);
  EXPECT_NE(head.find("\r\nHost: 127.0.0.1\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nX-Original: 1\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nX-Added: yes\r\n"), std::string::npos) << head;
  // SetHeader replaced the client's own Connection field.
  EXPECT_NE(head.find("\r\nConnection: Close\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("keep-alive"), std::string::npos) << head;
  // A chunked request is written out with its decoded body and a plain length: chunks of 3 and 4
  // bytes become Content-Length: 7 followed by "abcdefg".
  EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
  const std::string body = c.body;
  if (!body.empty()) {
    EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"),
              std::string::npos)
        << head;
  }
  EXPECT_EQ(wire.substr(end + 4), body);
}

// The summaries show the target with /pack removed and the query kept: /pack/api/x?y=1 becomes
// /api/x?y=1, and /pack?q leaves just ?q.
INSTANTIATE_TEST_SUITE_P(
    Requests, PackTest,
    ::testing::Values(
        PackCase{"Get",
                 "GET /pack/api/x?y=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Original: 1\r\n"
                 "Connection: keep-alive\r\n\r\n",
                 "GET /api/x?y=1", ""},
        PackCase{"Post",
                 "POST /pack/in HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Original: 1\r\n"
                 "Content-Length: 5\r\n\r\nabcde",
                 "POST /in", "abcde"},
        PackCase{"ChunkedPost",
                 "POST /pack?q HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Original: 1\r\n"
                 "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n",
                 "POST ?q", "abcdefg"}),
    [](const auto& info) { return std::string(info.param.label); });

// The gate sees every request's sender, method and target before its body;
// what it refuses gets no answer and its connection closes, while what it
// admits is served as usual, also on a connection that goes on.
TEST_F(ServerFixture, ARequestTheGateRefusesClosesItsConnectionUnanswered) {
  struct Seen {
    std::string sender;
    http::verb verb;
    std::string target;
  };
  std::mutex mutex;
  std::vector<Seen> seen;
  host::HttpServerOptions options;
  options.gate = [&](const boost::asio::ip::address& sender, http::verb verb,
                     std::string_view target) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back({sender.to_string(), verb, std::string(target)});
    if (target.rfind("/echo/throw", 0) == 0) throw std::runtime_error("gate failed");
    return target.rfind("/echo/refused", 0) != 0;
  };
  StartServer(options);

  struct Case {
    const char* label;
    std::string request;
  };
  const std::vector<Case> refused = {
      // Only part of its body is sent: the server must not wait for the rest.
      {"post_with_body_under_way",
       "POST /echo/refused HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\nabc"},
      {"get", GetRequest("/echo/refused?x=1")},
      {"gate_throws", GetRequest("/echo/throw")},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.label);
    TestClient client(port());
    // Admitted first, on the same connection: its answer still comes.
    ASSERT_TRUE(client.Send(PostRequest("/echo/ok", "hello"))) << client.error();
    HttpReply reply;
    ASSERT_TRUE(client.Read(&reply)) << client.error();
    EXPECT_EQ(reply.result_int(), 201u);
    EXPECT_EQ(reply.body(), "hello");
    ASSERT_TRUE(client.Send(c.request)) << client.error();
    std::string rest;
    EXPECT_TRUE(client.ReadToClose(&rest, 10s)) << client.error();
    EXPECT_EQ(rest, "");
  }
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(seen.size(), 2 * refused.size());
  EXPECT_EQ(seen[0].sender, "127.0.0.1");
  EXPECT_EQ(seen[0].verb, http::verb::post);
  EXPECT_EQ(seen[0].target, "/echo/ok");
  EXPECT_EQ(seen[3].verb, http::verb::get);
  EXPECT_EQ(seen[3].target, "/echo/refused?x=1");
}

TEST_F(ServerFixture, AnIdleConnectionIsClosed) {
  host::HttpServerOptions options;
  // Far shorter than the 10 seconds the client waits below, so a slow machine still sees the close
  // in time. The request before it shows that the limit also applies to a connection that has
  // already been served.
  options.idle_limit = 300ms;
  StartServer(options);
  TestClient client(port());
  ASSERT_TRUE(client.Send(GetRequest("/echo"))) << client.error();
  HttpReply reply;
  ASSERT_TRUE(client.Read(&reply)) << client.error();
  std::string rest;
  EXPECT_TRUE(client.ReadToClose(&rest, 10s)) << client.error();
  EXPECT_EQ(rest, "");
}

TEST_F(ServerFixture, StopClosesConnectionsAndWaitsForHandlersUnderWay) {
  host::HttpServerOptions options;
  // With a single handler thread, one blocked request is enough to keep the next one queued.
  options.handler_threads = 1;
  StartServer(options);
  TestClient idle(port());
  ASSERT_TRUE(idle.connected()) << idle.error();
  TestClient slow(port());
  ASSERT_TRUE(slow.Send(GetRequest("/slow"))) << slow.error();
  ASSERT_TRUE(probe_.WaitForWaiting(1, 10s));
  // The one handler thread is taken: this request waits for it.
  TestClient queued(port());
  ASSERT_TRUE(queued.Send(GetRequest("/echo"))) << queued.error();

  std::atomic<bool> stopped{false};
  // Stop has to run on a thread of its own: it waits for the blocked handler, which this thread
  // releases further down, so calling it here directly would never return.
  std::thread stopper([&] {
    server_->Stop();
    stopped = true;
  });
  std::string rest;
  // The idle connection's close shows that Stop is under way. Only then does it mean anything that
  // stopped is still false: Stop is waiting for the handler.
  EXPECT_TRUE(idle.ReadToClose(&rest)) << idle.error();
  EXPECT_FALSE(stopped.load());
  probe_.Release();
  stopper.join();
  EXPECT_TRUE(stopped.load());
  // Neither the blocked handler's answer nor the queued request's got out.
  for (TestClient* client : {&slow, &queued}) {
    rest.clear();
    // The result is ignored because a reset is as good as an orderly close here; what counts is
    // that no bytes came.
    client->ReadToClose(&rest);
    EXPECT_EQ(rest, "");
  }
  // With the server stopped, nothing listens on the port and the connection attempt must fail.
  TestClient late(port());
  EXPECT_FALSE(late.connected());
}

TEST_F(ServerFixture, StartRefusesATakenPortAndASecondStart) {
  std::string error;
  const boost::asio::ip::tcp::endpoint taken(boost::asio::ip::make_address("127.0.0.1"), port());
  EXPECT_FALSE(server_->Start(taken, &error));
  EXPECT_FALSE(error.empty());
  host::HttpServer other(table_);
  // Cleared so that the message of the first refusal cannot satisfy the check on the second.
  error.clear();
  EXPECT_FALSE(other.Start(taken, &error));
  EXPECT_NE(error.find("bind"), std::string::npos) << error;
}

}  // namespace
}  // namespace tarnwick::test
