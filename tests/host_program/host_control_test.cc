// The host's control routes on the real host and plug-in: the plug-in
// callback's commands driven through GET /host/info, POST /host/record and
// POST /host/netmsg/NAME, with named requests answered by the real data
// server, and the plug-in's log for the ones it answers itself.
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "host_program/endpoint_fixture.h"
#include "support/eventually.h"

namespace tarnwick::test {
namespace {

using nlohmann::json;
using namespace std::string_literals;

// The checks here do not stop the test, and text that is not JSON comes back as a discarded value.
// Callers that go on to look up members therefore assert is_object first.
json ParseJson(const CurlAnswer& answer) {
  EXPECT_EQ(answer.code, 200) << answer.body;
  EXPECT_EQ(answer.content_type, "application/json");
  return json::parse(answer.body, nullptr, false);
}

// The data server's socket address as the plug-in reports it: family 2,
// port and address in network order, 8 zero bytes.
std::string ServerAddressHex(uint16_t port) {
  // Printing the port as four hex digits, highest first, already gives network order. Port 5000 is
  // 0x1388, so the text starts 020013887f000001; the whole is 32 digits for 16 bytes.
  char hex[64];
  std::snprintf(hex, sizeof hex, "0200%04x7f0000010000000000000000", port);
  return hex;
}

TEST_F(EndpointTest, InfoReportsThePluginsFactsAndStatusJoinsThem) {
  const json info = ParseJson(Call("GET", "/host/info"));
  ASSERT_TRUE(info.is_object());
  EXPECT_EQ(info.value("info_status", ""), "0x0");
  // Gibibytes to bytes: 2 << 30 is 2147483648. The default of 0 makes a missing member fail the
  // check.
  EXPECT_EQ(info.value("cache_bytes", uint64_t{0}), kCacheGiB << 30);
  EXPECT_EQ(info.value("host_value", 0), kHostValue);
  EXPECT_EQ(info["ports"], json::parse("[48715,48600,48603]"));
  EXPECT_EQ(info.value("server_address", ""), ServerAddressHex(server_.port()));
  EXPECT_EQ(info.value("address_status", ""), "0x0");
  EXPECT_EQ(info.value("server_address_257", ""), ServerAddressHex(server_.port()));

  // The status route must carry the very same facts under "plugin", compared as a whole, so a
  // member that is extra or absent in either answer fails.
  const json status = ParseJson(Call("GET", "/host/status"));
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ(status["plugin"], info);
}

std::string Name(size_t length) { return std::string(length, 'n'); }

struct NetMsgCase {
  // Serves as the test's name suffix too, so it takes only letters, digits and underscores.
  const char* what;
  std::string name;  // as the target has it
  bool async;
  std::string body;
  // The status in the host's answer. In the asynchronous form it tells whether the request was
  // taken on, not how the server answered it.
  const char* status;
  bool output;   // waiting form: the answer came with data
  int64_t sent;  // named requests the data server gets
};

void PrintTo(const NetMsgCase& c, std::ostream* out) { *out << c.what; }

class NetMsgTest : public EndpointTest, public ::testing::WithParamInterface<NetMsgCase> {};

TEST_P(NetMsgTest, SendsTheNamedRequestAndAnswersItsOutcome) {
  const NetMsgCase& c = GetParam();
  // The server's counter keeps running, so the test compares the growth since this reading. A -1
  // would mean that the counter is missing, and the assertion below stops the test then.
  const int64_t named = ServerStat("requests", "named");
  ASSERT_GE(named, 0);
  const json answer =
      ParseJson(Call("POST", "/host/netmsg/" + c.name + (c.async ? "?async=1" : ""), c.body));
  ASSERT_TRUE(answer.is_object());
  EXPECT_EQ(answer.value("status", ""), c.status);
  if (c.async) {
    // The status must be the only member, since the answer does not wait for the server's data.
    EXPECT_EQ(answer.size(), 1u) << answer.dump();
  } else {
    // Each default is a value the case does not expect, so a missing member fails instead of
    // passing by chance. The echo request returns its body, which is why the length and hex digits
    // are worked out from it.
    EXPECT_EQ(answer.value("output", !c.output), c.output);
    EXPECT_EQ(answer.value("length", -1), c.output ? static_cast<int>(c.body.size()) : 0);
    EXPECT_EQ(answer.value("data_hex", "?"), c.output ? Hex(c.body) : "");
  }
  // An asynchronous request may reach the server after the answer.
  EXPECT_TRUE(Eventually([&] { return ServerStat("requests", "named") == named + c.sent; }))
      << ServerStat("requests", "named") - named << " named requests reached the server";
}

// The limit for a name lies between 250 and 251 bytes: the longer one is refused with 0x80070057
// and nothing is sent. The unknown name of 250 gives 0xC00000BB when waiting but 0x0 when
// asynchronous, as the server's verdict comes too late for that answer. "%65ch%6F" decodes to
// "echo", and an empty echo counts as no output.
INSTANTIATE_TEST_SUITE_P(
    Requests, NetMsgTest,
    ::testing::Values(NetMsgCase{"echo", "echo", false, "hello\0world"s, "0x0", true, 1},
                      NetMsgCase{"percent_encoded_name", "%65ch%6F", false, "abc", "0x0", true, 1},
                      NetMsgCase{"empty_body", "echo", false, "", "0x0", false, 1},
                      // The data server's answer to a name it does not know shows that
                      // the name went out.
                      NetMsgCase{"name_of_250", Name(250), false, "x", "0xC00000BB", false, 1},
                      NetMsgCase{"name_of_250_async", Name(250), true, "x", "0x0", false, 1},
                      NetMsgCase{"name_of_251", Name(251), false, "x", "0x80070057", false, 0},
                      NetMsgCase{"name_of_251_async", Name(251), true, "x", "0x80070057", false,
                                 0}),
    [](const auto& info) { return std::string(info.param.what); });

// Every line of the plug-in's log files under `directory`, as bytes.
std::string LogBytes(const std::string& directory) {
  std::string all;
  // With an error code, a folder that does not exist yet gives an empty result instead of an
  // exception, so the caller can poll before the first log line is written.
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory, error)) {
    if (entry.is_regular_file(error)) all += ReadFileBytes(entry.path().string());
  }
  return all;
}

TEST_F(EndpointTest, AsyncNetMsgAnswerIsLoggedByThePlugin) {
  // The expected line is built from this text and its size: with port 5000 it is "logged-5000", so
  // the line ends in "data:11, logged-5000".
  const std::string body = "logged-" + std::to_string(server_.port());
  const json answer = ParseJson(Call("POST", "/host/netmsg/echo?async=1", body));
  EXPECT_EQ(answer, json::parse(R"({"status":"0x0"})"));
  // "[NetMsgSend] 收到回复:0x0, data:N, TEXT" in GBK.
  const std::string line =
      "[NetMsgSend] \xCA\xD5\xB5\xBD\xBB\xD8\xB8\xB4:0x0, data:" + std::to_string(body.size()) +
      ", " + body;
  // The log is searched as bytes because its text is not UTF-8, and polled because the server's
  // reply may arrive after the host has answered.
  EXPECT_TRUE(Eventually([&] { return LogBytes(pc_.File("log")).find(line) != std::string::npos; }))
      << LogBytes(pc_.File("log"));
}

struct RecordCase {
  const char* what;
  size_t length;
  const char* status;
};

void PrintTo(const RecordCase& c, std::ostream* out) { *out << c.what; }

class HostRecordTest : public EndpointTest, public ::testing::WithParamInterface<RecordCase> {};

// ParseJson expects code 200 in every case, so a record that is too short shows up only as the
// status in the body, not as an HTTP error.
TEST_P(HostRecordTest, PassesTheBodyAsItCame) {
  const json answer =
      ParseJson(Call("POST", "/host/record", std::string(GetParam().length, '\x5A')));
  EXPECT_EQ(answer, json::parse("{\"status\":\""s + GetParam().status + "\"}"));
}

// The edge is at 24 bytes: 23 are refused and 24 accepted. More than that is accepted as well, so
// the length is a minimum and not an exact size.
INSTANTIATE_TEST_SUITE_P(Bodies, HostRecordTest,
                         ::testing::Values(RecordCase{"empty", 0, "0xC000000D"},
                                           RecordCase{"one_short", 23, "0xC000000D"},
                                           RecordCase{"whole", 24, "0x0"},
                                           RecordCase{"longer", 100, "0x0"}),
                         [](const auto& info) { return std::string(info.param.what); });

struct MalformedCase {
  const char* what;
  const char* target;
};

// Prints the target, so a failure shows the request itself; the label in what already names the
// test.
void PrintTo(const MalformedCase& c, std::ostream* out) { *out << c.target; }

class MalformedControlTest : public EndpointTest,
                             public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedControlTest, IsRefusedWithoutSendingAnything) {
  // Read before the call, so that the comparison at the end shows whether the refused request
  // still reached the server.
  const int64_t named = ServerStat("requests", "named");
  const CurlAnswer answer = Call("POST", GetParam().target, "x");
  EXPECT_EQ(answer.code, 400) << answer.body;
  EXPECT_EQ(answer.content_type, "application/json");
  // On text that is not JSON the parse gives a discarded value, for which contains is false, so
  // that fails here without an exception.
  EXPECT_TRUE(json::parse(answer.body, nullptr, false).contains("error")) << answer.body;
  EXPECT_EQ(ServerStat("requests", "named"), named);
}

// An empty name is refused with or without a query. In "ec%G0" the G is no hex digit, and "echo%4"
// ends one digit early. For async a value of 2 is an error rather than another way to say yes, and
// an unknown parameter is refused, not ignored.
INSTANTIATE_TEST_SUITE_P(Targets, MalformedControlTest,
                         ::testing::Values(MalformedCase{"no_name", "/host/netmsg/"},
                                           MalformedCase{"no_name_async", "/host/netmsg/?async=1"},
                                           MalformedCase{"bad_escape", "/host/netmsg/ec%G0"},
                                           MalformedCase{"cut_escape", "/host/netmsg/echo%4"},
                                           MalformedCase{"nul_in_name", "/host/netmsg/ec%00ho"},
                                           MalformedCase{"async_2", "/host/netmsg/echo?async=2"},
                                           MalformedCase{"unknown_query",
                                                         "/host/netmsg/echo?sync=1"}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace tarnwick::test
