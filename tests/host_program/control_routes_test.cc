// The control routes against a stand-in for the plug-in's callback: what a
// command gets from the host, and how the host reads what it gives back.
#include "host/program/control_routes.h"

#include <cstring>
#include <ostream>
#include <string>

#include "gtest/gtest.h"
#include "host/plugin_host.h"
#include "host/program/percent_decode.h"
#include "host/program/plugin_facts.h"

namespace tarnwick::host {
namespace {

using namespace std::string_literals;

// What the stand-in saw of its one call, and how it answers command 35.
struct StandIn {
  // Seen.
  int calls = 0;
  // Set only by a call. A test that expects no call must check calls, since zero here is also the
  // starting value.
  uint16_t command = 0;
  uint8_t flags = 0;
  uint32_t input_length = 0;
  std::string name;
  std::string data;
  bool had_allocator = false;
  // Answer.
  Status status = kStatusSuccess;
  // Setting a reply needs the waiting form of a request: the callback calls the allocator to place
  // it, and an asynchronous request brings an empty one.
  std::string reply;            // placed in a buffer from the allocator, unless empty
  uint32_t claimed_length = 0;  // put in output_length
};

// Runs as the registered callback. The context is the fixture's stand_in_, so what the call
// brought is kept there for the test to check after the route has returned, and the answer is
// taken from fields the test set beforehand.
Status Callback(void* context, PluginCallbackParam* param, const Allocator* allocator) {
  StandIn& s = *static_cast<StandIn*>(context);
  ++s.calls;
  s.command = param->command;
  s.flags = param->flags;
  s.input_length = param->input_length;
  // The pointer is dereferenced on every call, so the host has to pass an allocator object even
  // when it offers none; an empty object is what says so.
  s.had_allocator = static_cast<bool>(*allocator);
  // Other commands carry other input, so the input is read as a ChannelRequest only for this
  // command and only when it is long enough to hold one.
  if (param->command == kCommandChannelRequest && param->input_length >= sizeof(ChannelRequest)) {
    const auto* input = static_cast<const ChannelRequest*>(param->input);
    // The name is read as a C string and ends at its first NUL, while the data goes by its length
    // and keeps NULs inside it.
    s.name = input->name;
    s.data.assign(static_cast<const char*>(input->data), input->data_length);
  }
  if (!s.reply.empty()) {
    void* buffer = (*allocator)(s.reply.size());
    std::memcpy(buffer, s.reply.data(), s.reply.size());
    param->output = buffer;
  }
  // Set apart from the reply's real size, so that a test can claim more or less than the buffer
  // holds.
  param->output_length = s.claimed_length;
  return s.status;
}

class ControlRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(host_.RegisterPluginCallback(kPluginCallbackName, &Callback, &stand_in_,
                                           kPluginCallbackRegister),
              kStatusSuccess);
  }

  HttpAnswer NetMsg(const std::string& target, const std::string& body) {
    return AnswerNetMsg(host_, HttpRouteRequest{http_verb::post, target, body});
  }

  PluginHost host_;
  StandIn stand_in_;
};

TEST_F(ControlRoutesTest, WaitingNetMsgGetsTheDecodedNameTheBodyAndAnAllocator) {
  // The bytes of "RE" are 0x52 and 0x45, which the answer shows as data_hex 5245.
  stand_in_.reply = "RE";
  stand_in_.claimed_length = 2;
  // The escape %2F becomes a slash inside the name rather than a path separator, and the plus sign
  // stays a plus. The s suffix keeps all three bytes of the body; a plain literal would end at the
  // NUL.
  const HttpAnswer answer = NetMsg("/host/netmsg/a%2Fb+c?async=0", "x\0z"s);
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, R"({"status":"0x0","output":true,"length":2,"data_hex":"5245"})");
  EXPECT_EQ(stand_in_.calls, 1);
  EXPECT_EQ(stand_in_.command, kCommandChannelRequest);
  EXPECT_EQ(stand_in_.flags, 0);
  // The input length does not grow with the three-byte body, because the request refers to its
  // data by pointer and length.
  EXPECT_EQ(stand_in_.input_length, kChannelRequestMinInput);
  EXPECT_EQ(stand_in_.name, "a/b+c");
  EXPECT_EQ(stand_in_.data, "x\0z"s);
  EXPECT_TRUE(stand_in_.had_allocator);
}

TEST_F(ControlRoutesTest, AsyncNetMsgSetsTheFlagAndGivesNoAllocator) {
  // A failing status shows that the callback's own result is passed on. The asynchronous answer
  // has the status alone, with no output members.
  stand_in_.status = static_cast<Status>(0x80070057);
  const HttpAnswer answer = NetMsg("/host/netmsg/echo?async=1", "d");
  EXPECT_EQ(answer.body, R"({"status":"0x80070057"})");
  EXPECT_EQ(stand_in_.flags & kCallbackFlagNoWait, kCallbackFlagNoWait);
  EXPECT_FALSE(stand_in_.had_allocator);
  EXPECT_EQ(stand_in_.name, "echo");
}

struct OutputCase {
  // Also the suffix of the test's name, so it must be unique in the suite and made of letters,
  // digits and underscores.
  const char* what;
  std::string reply;
  uint32_t claimed_length;
  const char* body;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case by its label
// instead of its raw bytes.
void PrintTo(const OutputCase& c, std::ostream* out) { *out << c.what; }

class NetMsgOutputTest : public ControlRoutesTest,
                         public ::testing::WithParamInterface<OutputCase> {};

// The host reads no further than the buffer it handed out, whatever length
// the plug-in claims.
TEST_P(NetMsgOutputTest, ShowsOnlyWhatTheBufferHolds) {
  stand_in_.reply = GetParam().reply;
  stand_in_.claimed_length = GetParam().claimed_length;
  EXPECT_EQ(NetMsg("/host/netmsg/echo", "q").body, GetParam().body);
}

// The length member repeats the claim while data_hex stops at the shorter of claim and buffer:
// "AB" claimed as 4096 bytes shows 4142, and "ABC" claimed as 1 shows 41. Without an output buffer
// the claimed 7 is dropped and the length is 0.
INSTANTIATE_TEST_SUITE_P(
    Outputs, NetMsgOutputTest,
    ::testing::Values(
        OutputCase{"claims_more", "AB", 4096,
                   R"({"status":"0x0","output":true,"length":4096,"data_hex":"4142"})"},
        OutputCase{"claims_less", "ABC", 1,
                   R"({"status":"0x0","output":true,"length":1,"data_hex":"41"})"},
        OutputCase{"length_without_output", "", 7,
                   R"({"status":"0x0","output":false,"length":0,"data_hex":""})"}),
    [](const auto& info) { return std::string(info.param.what); });

// Covers an empty name, escapes that are cut short or not hexadecimal, an escaped NUL, which would
// end the name early for a callback that reads a C string, and queries other than a lone async
// flag.
TEST_F(ControlRoutesTest, MalformedNetMsgNeverReachesThePlugin) {
  for (const char* target :
       {"/host/netmsg/", "/host/netmsg/%", "/host/netmsg/a%0", "/host/netmsg/%zz",
        "/host/netmsg/a%00", "/host/netmsg/a?async=yes", "/host/netmsg/a?async=1&x"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(NetMsg(target, "").status, 400u);
  }
  // The count runs over all the targets, so a single one that got through would fail here.
  EXPECT_EQ(stand_in_.calls, 0);
}

TEST_F(ControlRoutesTest, HostRecordGetsTheBodyAsItsInput) {
  const HttpAnswer answer =
      AnswerHostRecord(host_, HttpRouteRequest{http_verb::post, "/host/record", "0123456789"});
  EXPECT_EQ(answer.body, R"({"status":"0x0"})");
  EXPECT_EQ(stand_in_.command, kCommandHostRecord);
  EXPECT_EQ(stand_in_.input_length, 10u);
}

// No fixture here, so no callback is registered. The route still answers 200: the failure of each
// query is told by its status in the body, and no facts are given.
TEST(ControlRoutesWithoutPluginTest, AnswerTheMissingCallbacksStatus) {
  PluginHost host;
  const HttpAnswer answer = AnswerInfo(host);
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, R"({"info_status":"0xC0000034","address_status":"0xC0000034"})");
}

struct DecodeCase {
  const char* text;
  bool ok;
  std::string decoded;
};

void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.text; }

class PercentDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(PercentDecodeTest, DecodesEscapesOnly) {
  // Starts non-empty so that a decoder that appends, or leaves the string alone for empty text,
  // fails. After a refusal the string's content is not checked.
  std::string decoded = "old";
  EXPECT_EQ(PercentDecode(GetParam().text, &decoded), GetParam().ok);
  if (GetParam().ok) {
    EXPECT_EQ(decoded, GetParam().decoded);
  }
}

// Both cases of hex digits count, so %2f and %2F give the same slash. In "%%41" the second percent
// sign stands where a digit must be, so the text is refused. The decoder accepts %00; refusing a
// NUL in a name is up to the netmsg route.
INSTANTIATE_TEST_SUITE_P(
    Texts, PercentDecodeTest,
    ::testing::Values(DecodeCase{"", true, ""}, DecodeCase{"plain+text", true, "plain+text"},
                      DecodeCase{"%41%62%2f%2F", true, "Ab//"},
                      DecodeCase{"%00%ff", true, "\0\xff"s}, DecodeCase{"a%", false, ""},
                      DecodeCase{"a%4", false, ""}, DecodeCase{"%4g", false, ""},
                      DecodeCase{"%%41", false, ""}));

}  // namespace
}  // namespace tarnwick::host
