// The plug-in's HTTP handlers on the real host: get_netbar_addr and
// post_file_data of "VorEzoRoduvad", and the "barserver" relay to the real
// data server, with curl and raw NBD reads as the clients.
#include <chrono>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "host_program/endpoint_fixture.h"
#include "server/api_bytes.h"
#include "support/image_bytes.h"

namespace tarnwick::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::string_literals;

// Compared as a whole string, so the charset is part of what the tests require.
constexpr char kPluginJson[] = "application/json; charset=utf-8";

struct AddressCase {
  const char* what;
  const char* method;
  const char* target;
  bool answered;  // else the handler declines and the host answers 404
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type; without it a failing case is printed as raw bytes.
void PrintTo(const AddressCase& c, std::ostream* out) { *out << c.what; }

class NetbarAddressTest : public EndpointTest, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(NetbarAddressTest, IsAnsweredWithTheConfiguredServerOrDeclined) {
  const CurlAnswer answer = Call(GetParam().method, GetParam().target);
  if (!GetParam().answered) {
    EXPECT_EQ(answer.code, 404) << answer.body;
    return;
  }
  EXPECT_EQ(answer.code, 200);
  EXPECT_EQ(answer.content_type, kPluginJson);
  // The port comes from the running server, so the expected address follows whatever port the
  // fixture's server has.
  EXPECT_EQ(answer.body,
            "{\"code\":\"0\",\"cmd\":\"get_netbar_addr\",\"server\":\"http://127.0.0.1:" +
                std::to_string(server_.port()) + "\"}");
}

// The last argument turns `what` into the suffix of the test's name, so each value has to be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Targets, NetbarAddressTest,
    ::testing::Values(AddressCase{"exact", "GET", "/VorEzoRoduvad/get_netbar_addr", true},
                      AddressCase{"query", "GET", "/VorEzoRoduvad/get_netbar_addr?x=1", true},
                      AddressCase{"upper_case_and_slash", "GET", "/VorEzoRoduvad/GET_NETBAR_ADDR/",
                                  true},
                      AddressCase{"name_runs_on", "GET", "/VorEzoRoduvad/get_netbar_addrx", false},
                      AddressCase{"post", "POST", "/VorEzoRoduvad/get_netbar_addr", false},
                      AddressCase{"delete", "DELETE", "/VorEzoRoduvad/get_netbar_addr", false}),
    [](const auto& info) { return std::string(info.param.what); });

// Bytes that differ from every image, so that a read shows where they came from.
std::string Pushed(size_t length) { return ImageBytes(99, length); }

// Byte 262144, the start of the disk's third block.
constexpr uint64_t kPushedBlock = 2 * uint64_t{kBlock};

std::string PushAnswer(const std::string& code) {
  return "{\"code\":\"" + code + "\",\"cmd\":\"post_file_data\"}";
}

// The length field and the real data length are separate, so that a body can claim more or less
// than it carries.
struct RefusedPush {
  const char* what;
  uint8_t d;  // descriptor length
  uint32_t length_field;
  size_t data_length;
  size_t cut_to;  // 0: the body whole
  const char* message;
};

void PrintTo(const RefusedPush& c, std::ostream* out) { *out << c.what; }

class RefusedPushTest : public EndpointTest, public ::testing::WithParamInterface<RefusedPush> {};

TEST_P(RefusedPushTest, IsAnsweredWithItsReasonAndStoresNothing) {
  const RefusedPush& c = GetParam();
  const HostDiskLine* alpha = host_.disk("alpha");
  ASSERT_NE(alpha, nullptr);
  // Built whole first and cut afterwards: the fields of a shortened body still hold what the
  // complete one would say.
  std::string body = PushBody(*alpha, c.d, kPushedBlock, c.length_field, Pushed(c.data_length));
  if (c.cut_to != 0) body.resize(c.cut_to);
  const CurlAnswer answer = Call("POST", "/VorEzoRoduvad/post_file_data", body);
  EXPECT_EQ(answer.code, 200);
  EXPECT_EQ(answer.content_type, kPluginJson);
  EXPECT_EQ(answer.body,
            "{\"code\":\"0x80070057\",\"cmd\":\"post_file_data\",\"msg\":\""s + c.message + "\"}");
  std::string read, error;
  // The refusal alone does not show that nothing was stored. Pushed bytes differ from the image,
  // so a stored block would show up in this read.
  ASSERT_TRUE(ReadExport("alpha", kPushedBlock, kBlock, &read, &error)) << error;
  EXPECT_EQ(FirstDifference(read, Image("alpha").substr(kPushedBlock, kBlock)), std::string::npos);
}

// With a descriptor of 44 a body is 60 bytes plus its data, with 43 it is 59. Hence 60 + 0 = 60,
// 60 + 1000 = 1060 with a field that asks for one byte more, 59 + 131072 = 131131 and 60 + 131073
// = 131133. The 48-byte case is cut inside the head.
INSTANTIATE_TEST_SUITE_P(
    Bodies, RefusedPushTest,
    ::testing::Values(RefusedPush{"48_bytes", 44, 0, 0, 48, "data too small, len:48"},
                      RefusedPush{"length_field_0", 44, 0, 0, 0, "data too small, len:60"},
                      RefusedPush{"length_field_one_above_the_data", 44, 1001, 1000, 0,
                                  "data is Incorrect, len:1060"},
                      // The key would reach past the descriptor.
                      RefusedPush{"descriptor_of_43", 43, kBlock, kBlock, 0,
                                  "data is Incorrect, len:131131"},
                      // More than a block.
                      RefusedPush{"length_field_131073", 44, kBlock + 1, kBlock + 1, 0,
                                  "data is Incorrect, len:131133"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(EndpointTest, PushedBlockIsServedFromTheCacheAndStoredOnce) {
  const HostDiskLine* alpha = host_.disk("alpha");
  ASSERT_NE(alpha, nullptr);
  // The data server vouches for its blocks: only their true bytes are taken.
  const std::string genuine = Image("alpha").substr(kPushedBlock, kBlock);
  const std::string body = PushBody(*alpha, 44, kPushedBlock, kBlock, genuine);
  ASSERT_EQ(body.size(), 131132u);
  const int64_t data_requests = ServerStat("requests", "data");
  ASSERT_GE(data_requests, 0);

  // Until the disk's digests are in, the push is answered "pending".
  const std::string pending =
      "{\"code\":\"0x8000000A\",\"cmd\":\"post_file_data\",\"msg\":\"digest pending\"}";
  CurlAnswer first;
  for (int attempt = 0; attempt < 100; ++attempt) {
    first = Call("POST", "/VorEzoRoduvad/post_file_data", body);
    if (first.body != pending) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(first.code, 200);
  EXPECT_EQ(first.body, PushAnswer("0x0"));
  std::string read, error;
  ASSERT_TRUE(ReadExport("alpha", kPushedBlock, kBlock, &read, &error)) << error;
  EXPECT_EQ(FirstDifference(read, genuine), std::string::npos);
  EXPECT_EQ(ServerStat("requests", "data"), data_requests) << "the read went to the data server";

  // The block is cached: pushed again it is the store's answer; forged
  // bytes are refused; neither changes what is read.
  EXPECT_EQ(Call("POST", "/VorEzoRoduvad/post_file_data", body).body, PushAnswer("0xC0000154"));
  const CurlAnswer forged = Call("POST", "/VorEzoRoduvad/post_file_data",
                                 PushBody(*alpha, 44, kPushedBlock, kBlock, Pushed(kBlock)));
  EXPECT_EQ(forged.body,
            "{\"code\":\"0x80096010\",\"cmd\":\"post_file_data\",\"msg\":\"bad digest\"}");
  ASSERT_TRUE(ReadExport("alpha", kPushedBlock, kBlock, &read, &error)) << error;
  EXPECT_EQ(FirstDifference(read, genuine), std::string::npos);

  // The host's status counts the plug-in's answers for the disk.
  const nlohmann::json status =
      nlohmann::json::parse(Call("GET", "/host/status").body, nullptr, false);
  ASSERT_TRUE(status.is_object());
  for (const auto& disk : status["disks"]) {
    if (disk.value("name", "") != "alpha") continue;
    EXPECT_EQ(disk["pushes"].value("taken", -1), 1);
    EXPECT_EQ(disk["pushes"].value("0x80096010", -1), 1);
  }
}

// The head tarnwick-server writes for a text answer that closes.
std::string EchoHead(size_t length) {
  return "HTTP/1.1 200 OK\r\nServer: tarnwick-server\r\nContent-Type: text/plain\r\n"
         "Connection: close\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

// The body is a std::string and not a C string because a case puts a NUL in it.
struct RelayCase {
  const char* what;
  const char* method;
  const char* target;        // at the host
  const char* request_line;  // as the data server gets it
  std::string body;
};

void PrintTo(const RelayCase& c, std::ostream* out) { *out << c.what; }

class BarserverRelayTest : public EndpointTest, public ::testing::WithParamInterface<RelayCase> {};

TEST_P(BarserverRelayTest, ServerGetsTheTargetWithoutThePrefixAndClientGetsTheAnswerWhole) {
  const RelayCase& c = GetParam();
  std::vector<std::string> args = {"-X", c.method};
  if (!c.body.empty()) {
    const std::string body_file = BodyFile(c.body);
    args.insert(args.end(), {"--data-binary", "@" + body_file});
  }
  const std::string raw = RawAnswer(host_.HttpUrl(c.target), args);
  const size_t head_end = raw.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << raw;
  const std::string echoed = raw.substr(head_end + 4);
  EXPECT_EQ(raw.substr(0, head_end + 4), EchoHead(echoed.size()));
  EXPECT_THAT(echoed, StartsWith(c.request_line + "\r\n"s));
  EXPECT_THAT(echoed, HasSubstr("\r\nConnection: Close\r\n"));
  EXPECT_THAT(echoed, ::testing::EndsWith("\r\n\r\n" + c.body));
}

// The `s` suffix keeps all nine bytes of the POST body; converted from a plain literal, it would
// end at the NUL after "a".
INSTANTIATE_TEST_SUITE_P(
    Requests, BarserverRelayTest,
    ::testing::Values(RelayCase{"get_with_query", "GET", "/barserver/api/echo/x?y=1",
                                "GET /api/echo/x?y=1 HTTP/1.1", ""},
                      RelayCase{"post_with_body", "POST", "/barserver/api/echo",
                                "POST /api/echo HTTP/1.1", "a\0b\r\n\r\nc"s}),
    [](const auto& info) { return std::string(info.param.what); });

// Compares the relayed answer with a direct one, head included, and the direct one with the
// generated bytes, so an error common to both answers is found as well.
TEST_F(EndpointTest, BarserverRelaysSeveralMegabytesUnchanged) {
  constexpr size_t kLength = 6000000;
  const std::string target = "/api/bytes?n=" + std::to_string(kLength);
  const std::string relayed = RawAnswer(host_.HttpUrl("/barserver" + target));
  // What the data server answers a request that asks it to close.
  const std::string direct = RawAnswer(server_.Url(target), {"-H", "Connection: Close"});
  // Strictly greater because the head is counted too. It also keeps the subtraction in the last
  // check from wrapping round.
  ASSERT_GT(direct.size(), kLength);
  EXPECT_EQ(relayed.size(), direct.size());
  EXPECT_EQ(FirstDifference(relayed, direct), std::string::npos);
  // A plain comparison inside EXPECT_TRUE does not print six million bytes when it fails.
  EXPECT_TRUE(direct.substr(direct.size() - kLength) == ApiBytes(kLength));
}

TEST_F(EndpointTest, BarserverWithoutTheDataServerAnswersTheConnectFailure) {
  // The server has to be down before the call, so that the relay's connect is what fails.
  ASSERT_EQ(server_.Stop(), 0);
  const CurlAnswer answer = Call("GET", "/barserver/api/echo");
  EXPECT_EQ(answer.code, 200);
  EXPECT_EQ(answer.content_type, kPluginJson);
  // With exceptions off, a body that is not JSON gives a value that is no object, and the next
  // check reports the body.
  const nlohmann::json json = nlohmann::json::parse(answer.body, nullptr, false);
  ASSERT_TRUE(json.is_object()) << answer.body;
  EXPECT_EQ(json.value("code", ""), "0x80070001");
  // The system's own error text follows the prefix and is left unchecked.
  EXPECT_THAT(json.value("msg", ""), StartsWith("web access is failed:connect: ")) << answer.body;
}

}  // namespace
}  // namespace tarnwick::test
