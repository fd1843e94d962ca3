// The plug-in callback through the host's registry, as a host calls it:
// outputs and their provision, input checks, the host record, the barserver
// relay of command 258, and channel requests (command 35) in the waiting and
// callback forms against a scripted data server and the real tarnwick-server.
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "channel/server_message.h"
#include "channel/socket_endpoint.h"
#include "entry/data_factory.h"
#include "entry_start/factory_fixture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "host/callback_buffers.h"
#include "log/messages.h"
#include "peer/endpoint_fakes.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "support/data_server.h"
#include "support/eventually.h"
#include "support/script_server.h"
#include "support/test_log.h"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Put in output_length before a call. A call that writes nothing leaves it there, so even a
// written length of 0 can be told from no write.
constexpr uint32_t kUntouched = 0xDEADu;

using CallbackTest = FactoryTest;

// The values are ints, so that bytes above 0x7F can be listed without a narrowing error where char
// is signed; the cast keeps the low 8 bits.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// 127.0.0.5:7000 in the system layout, then 8 zero bytes.
const std::string kAddressBytes =
    Bytes({0x02, 0x00, 0x1B, 0x58, 0x7F, 0x00, 0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 0});
// 1 GiB, the start-up value 7, the three ports, the address.
const std::string kInfoBytes =
    Bytes({0, 0, 0, 0x40, 0, 0, 0, 0, 7, 0, 0x4B, 0xBE, 0xD8, 0xBD, 0xDB, 0xBD}) + kAddressBytes;

// How the call can obtain its output memory: from the host's allocator, from nowhere because the
// allocator is null, from an allocator that refuses, or from a buffer the caller has already put
// in the param.
enum class Output { kAllocator, kNoAllocator, kRefusing, kPreset };

struct OutputCase {
  const char* name;
  uint16_t command;
  Output output;
  // Read for kPreset alone. It is the capacity the call is told, which may be less than the 64
  // bytes really there.
  uint32_t preset_capacity;
  Status expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case by its name; without it a
// failure would show the struct's raw bytes.
void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class OutputTest : public CallbackTest, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(OutputTest, FillsTheOutputOrWritesNothing) {
  const OutputCase& c = GetParam();
  // The address must be the one spelled in kAddressBytes: 0x1B58 there is port 7000, high byte
  // first, and 7F 00 00 05 is 127.0.0.5.
  ASSERT_NE(
      StartFactory(channel::MakeSocketAddress(boost::asio::ip::make_address("127.0.0.5"), 7000)),
      nullptr);
  host::CallbackBuffers buffers;
  if (c.output == Output::kRefusing) buffers.RefuseAll();
  // The fill is longer than both expected outputs (16 bytes for the address, 32 for the info). A
  // write past the stated capacity therefore still lands in this string, where the checks below
  // see it.
  std::string preset(64, '\xAA');
  PluginCallbackParam param = {};
  param.command = c.command;
  param.output_length = kUntouched;
  if (c.output == Output::kPreset) {
    param.output = preset.data();
    param.output_capacity = c.preset_capacity;
  }
  EXPECT_EQ(Call(&param, c.output == Output::kNoAllocator ? nullptr : &buffers), c.expected);

  // Every command but the server address is compared with the info bytes, so a case for a third
  // command needs its own expected value here.
  const std::string& expected = c.command == kCommandServerAddress ? kAddressBytes : kInfoBytes;
  // A failed call must leave all three alone: the length, the pointer and, where there is one,
  // every byte of the caller's buffer.
  if (c.expected != kStatusSuccess) {
    EXPECT_EQ(param.output_length, kUntouched);
    if (c.output == Output::kPreset) {
      EXPECT_EQ(param.output, preset.data());
      EXPECT_EQ(preset, std::string(64, '\xAA'));
    } else {
      EXPECT_EQ(param.output, nullptr);
    }
    return;
  }
  ASSERT_EQ(param.output_length, expected.size());
  EXPECT_EQ(std::string(static_cast<const char*>(param.output), expected.size()), expected);
  // A caller's buffer is used in place: same pointer, same capacity, and the fill intact behind
  // the output. For the address, bytes 16 to 63 must still be 0xAA.
  if (c.output == Output::kPreset) {
    EXPECT_EQ(param.output, preset.data());
    EXPECT_EQ(param.output_capacity, c.preset_capacity);
    EXPECT_EQ(preset.substr(expected.size()), std::string(64 - expected.size(), '\xAA'));
  } else {
    // Without a caller's buffer there is one allocation, and the capacity reported is the exact
    // output size, not a rounded one.
    EXPECT_EQ(buffers.count(), 1u);
    EXPECT_EQ(param.output_capacity, expected.size());
  }
}

// The preset sizes lie around the limits. The 16 address bytes fit a capacity of 16 but not 8; the
// 32 info bytes miss 31 by one and leave half of a 64-byte buffer unused. The lambda's names
// become part of the test names, so they must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Outputs, OutputTest,
    ::testing::Values(
        OutputCase{"AddressAllocated", kCommandServerAddress, Output::kAllocator, 0, 0},
        OutputCase{"AddressNoAllocator", kCommandServerAddress, Output::kNoAllocator, 0,
                   kHresultInvalidArgument},
        OutputCase{"AddressRefused", kCommandServerAddress, Output::kRefusing, 0,
                   kHresultOutOfMemory},
        OutputCase{"AddressPresetTooSmall", kCommandServerAddress, Output::kPreset, 8,
                   kHresultInsufficientBuffer},
        OutputCase{"AddressPresetExact", kCommandServerAddress, Output::kPreset, 16, 0},
        OutputCase{"InfoAllocated", kCommandPluginInfo, Output::kAllocator, 0, 0},
        OutputCase{"InfoNoAllocator", kCommandPluginInfo, Output::kNoAllocator, 0,
                   kHresultInvalidArgument},
        OutputCase{"InfoRefused", kCommandPluginInfo, Output::kRefusing, 0, kHresultOutOfMemory},
        OutputCase{"InfoPresetTooSmall", kCommandPluginInfo, Output::kPreset, 31,
                   kHresultInsufficientBuffer},
        OutputCase{"InfoPresetLarger", kCommandPluginInfo, Output::kPreset, 64, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// One call whose answer depends on the command, the input length and the presence of an allocator,
// and which yields no output even where it succeeds.
struct InputCase {
  const char* name;
  uint16_t command;
  int input_length;  // -1: no input
  bool allocator;
  Status expected;
};

void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

class InputTest : public CallbackTest, public ::testing::WithParamInterface<InputCase> {};

// Nothing here reaches the data server; the output stays as it was.
TEST_P(InputTest, AnswersByCommandAndInput) {
  const InputCase& c = GetParam();
  ASSERT_NE(StartFactory(LoopbackAddress(ClosedLoopbackPort())), nullptr);
  // Longer than the largest length in the table (88), so a short input is short only by its length
  // field. The zeros also matter: read as a channel request they give a null name and no
  // completion, which the channel cases rely on.
  std::vector<uint8_t> input(128, 0);
  host::CallbackBuffers buffers;
  PluginCallbackParam param = {};
  param.command = c.command;
  param.output_length = kUntouched;
  if (c.input_length >= 0) {
    param.input = input.data();
    param.input_length = static_cast<uint32_t>(c.input_length);
  }
  EXPECT_EQ(Call(&param, c.allocator ? &buffers : nullptr), c.expected);
  // Checked for every case, including ServerMessage, which succeeds and still allocates and writes
  // nothing.
  EXPECT_EQ(param.output, nullptr);
  EXPECT_EQ(param.output_length, kUntouched);
  EXPECT_EQ(buffers.count(), 0u);
}

// Lengths come in pairs around a limit. For the reserved command, 23 bytes are an invalid
// parameter and 24 reach the refusal of the command itself, so the length is checked first.
// Unknown numbers have no input rule: 0xFFFF without any input is still an unsupported command. 36
// and 262 are the neighbours of known commands.
INSTANTIATE_TEST_SUITE_P(
    Commands, InputTest,
    ::testing::Values(
        InputCase{"ChannelNoInput", kCommandChannelRequest, -1, true, kStatusInvalidParameter},
        InputCase{"ChannelShort", kCommandChannelRequest, 87, true, kStatusInvalidParameter},
        // No flag, no completion, no allocator: nothing to answer to.
        InputCase{"ChannelNoWayToAnswer", kCommandChannelRequest, 88, false,
                  kStatusInvalidParameter},
        // A null name is refused by the submission.
        InputCase{"ChannelNoName", kCommandChannelRequest, 88, true, kHresultInvalidArgument},
        InputCase{"RelayNoInput", kCommandBarserverRelay, -1, false, kStatusInvalidParameter},
        InputCase{"RelayShort", kCommandBarserverRelay, 15, false, kStatusInvalidParameter},
        InputCase{"RecordNoInput", kCommandHostRecord, -1, false, kStatusInvalidParameter},
        InputCase{"RecordShort", kCommandHostRecord, 23, false, kStatusInvalidParameter},
        InputCase{"Reserved261NoInput", kCommandReserved261, -1, false, kStatusInvalidParameter},
        InputCase{"Reserved261Short", kCommandReserved261, 23, false, kStatusInvalidParameter},
        InputCase{"Reserved261", kCommandReserved261, 24, true, kHresultUnsupportedCommand},
        InputCase{"ServerMessage", kCommandServerMessage, -1, true, kStatusSuccess},
        InputCase{"Unknown0", 0, 24, true, kHresultUnsupportedCommand},
        InputCase{"Unknown36", 36, 88, true, kHresultUnsupportedCommand},
        InputCase{"Unknown262", 262, 24, true, kHresultUnsupportedCommand},
        InputCase{"UnknownMax", 0xFFFF, -1, true, kHresultUnsupportedCommand}),
    [](const auto& info) { return std::string(info.param.name); });

// Stores two records in turn, with a call that is one byte short before each, and checks after
// every call what is held and when it was stored.
TEST_F(CallbackTest, TheHostRecordIsStoredWithItsTime) {
  ASSERT_NE(StartFactory(LoopbackAddress(ClosedLoopbackPort())), nullptr);
  const HostRecord zero = {};
  const HostRecord initial = factory_->host_record().record();
  EXPECT_EQ(std::memcmp(&zero, &initial, sizeof zero), 0);
  EXPECT_EQ(factory_->host_record().stored_at(), 0u);

  // The first record holds 0x01 to 0x18, the second 0xF0 down to 0xD9. They share no byte with
  // each other or with the zero start, so a partly written record cannot pass. Bytes 20 to 23 of
  // the second are DC DB DA D9, which gives the value checked at the end.
  std::string first(24, '\0'), second(24, '\0');
  for (int i = 0; i < 24; ++i) {
    first[i] = static_cast<char>(i + 1);
    second[i] = static_cast<char>(0xF0 - i);
  }
  struct Step {
    const std::string* input;
    uint32_t length;
    Status status;
    const std::string* kept;  // what the record holds afterwards, null: zero
  };
  // The order counts: each refused call comes when something definite must survive it, first the
  // zero record and then the first one.
  const Step steps[] = {{&first, 23, kStatusInvalidParameter, nullptr},
                        {&first, 24, kStatusSuccess, &first},
                        {&second, 23, kStatusInvalidParameter, &first},
                        {&second, 24, kStatusSuccess, &second}};
  for (const Step& step : steps) {
    PluginCallbackParam param = {};
    param.command = kCommandHostRecord;
    param.input = step.input->data();
    param.input_length = step.length;
    // The stored time must lie between two readings of the same clock, which checks it without
    // sleeping or guessing a tolerance.
    const uint64_t before = platform::TickCount64();
    EXPECT_EQ(Call(&param, nullptr), step.status);
    const HostRecord record = factory_->host_record().record();
    const std::string held(reinterpret_cast<const char*>(&record), sizeof record);
    EXPECT_EQ(held, step.kept != nullptr ? *step.kept : std::string(24, '\0'));
    if (step.status == kStatusSuccess) {
      EXPECT_GE(factory_->host_record().stored_at(), before);
      EXPECT_LE(factory_->host_record().stored_at(), platform::TickCount64());
    }
  }
  // Bytes 20 to 23, little-endian.
  EXPECT_EQ(factory_->discovery_value(), 0xD9DADBDCu);
}

// A started object whose data server is scripted; the tunnel is accepted.
class ScriptedCallbackTest : public ScriptedFactoryTest {
 protected:
  // One channel request call with everything it needs kept here.
  struct Request {
    // The input points into these two strings and the param points at the input, so a prepared
    // Request must neither move nor be copied, and must outlive its call.
    std::string name;
    std::string data;
    ChannelRequest input = {};
    PluginCallbackParam param = {};
    host::CallbackBuffers buffers;
  };

  // Copies the strings into the request before taking their pointers, so temporaries may be
  // passed. An empty completion with no flags selects the waiting form; a completion selects the
  // callback form.
  static void Prepare(Request* request, const std::string& name, const std::string& data,
                      uint8_t flags = 0, const ChannelCompletion& completion = nullptr) {
    request->name = name;
    request->data = data;
    request->input.completion = completion;
    request->input.name = request->name.c_str();
    request->input.data = request->data.data();
    request->input.data_length = static_cast<uint32_t>(request->data.size());
    request->param.command = kCommandChannelRequest;
    request->param.flags = flags;
    request->param.input = &request->input;
    request->param.input_length = sizeof(ChannelRequest);
    request->param.output_length = kUntouched;
  }

  // The waiting form blocks its caller, while the test's own thread has to play the server. The
  // async policy is needed: a deferred call would start only at get(), and the server would wait
  // for a request never sent. The future's destructor waits for the call, so the request must be
  // declared before the future.
  std::future<Status> CallAsync(Request* request) {
    return std::async(std::launch::async,
                      [this, request] { return Call(&request->param, &request->buffers); });
  }

  // The next named message at the server: its frame, name and data.
  bool ReadNamed(ScriptFrame* frame, std::string* name, std::string* data) {
    // Also false when no frame can be read or the body does not parse, so the tests assert on it
    // before using the outputs.
    if (!conn_->ReadFrame(frame)) return false;
    channel::NamedMessageView view;
    const auto* payload = reinterpret_cast<const uint8_t*>(frame->payload.data());
    // The named body starts after 8 bytes of payload. The size is tested first because the
    // subtraction is unsigned and would wrap to a huge length for a shorter payload.
    if (frame->payload.size() < 8 ||
        !channel::ParseNamedBody(payload + 8, frame->payload.size() - 8, &view)) {
      return false;
    }
    name->assign(view.name);
    data->assign(reinterpret_cast<const char*>(view.data), view.data_length);
    return true;
  }

  // A null output gives an empty string before the length is looked at, since the length may then
  // still be kUntouched and would read 0xDEAD bytes.
  static std::string Output(const Request& request) {
    if (request.param.output == nullptr) return "";
    return std::string(static_cast<const char*>(request.param.output), request.param.output_length);
  }
};

// How the scripted server answers one waiting call. With a body it echoes the request's fn;
// without one it sends a bare header whose fn carries the status.
struct AnswerCase {
  const char* name;
  bool with_body;
  uint32_t empty_fn;  // the status of an empty answer
  std::string body;
  bool refuse;  // the allocator gives null
  Status expected;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class WaitingFormTest : public ScriptedCallbackTest,
                        public ::testing::WithParamInterface<AnswerCase> {};

// Runs the call on another thread, reads its frame as the server, answers as the case says and
// checks what the caller gets back.
TEST_P(WaitingFormTest, ReturnsTheAnswer) {
  const AnswerCase& c = GetParam();
  Request request;
  Prepare(&request, "ask", "question");
  if (c.refuse) request.buffers.RefuseAll();
  auto result = CallAsync(&request);
  ScriptFrame frame;
  std::string name, data;
  // The request has to be read before it can be answered, because the answer must carry the id
  // found in its header.
  ASSERT_TRUE(ReadNamed(&frame, &name, &data));
  // The low byte is masked out, so the test says nothing about its value.
  EXPECT_EQ(frame.header.fn & 0xFFFFFF00u, 0x10800000u);  // type 0x80, sub-type 16
  EXPECT_EQ(name, "ask");
  EXPECT_EQ(data, "question");
  if (c.with_body) {
    ASSERT_TRUE(conn_->WriteFrame(frame.header.fn, frame.header.id, c.body));
  } else {
    ASSERT_TRUE(conn_->WriteHeader(c.empty_fn, 0, frame.header.id));
  }
  // The limited wait records a failure when no result comes; get() alone would block without a
  // word.
  ASSERT_EQ(result.wait_for(kFactoryWait), std::future_status::ready);
  EXPECT_EQ(result.get(), c.expected);
  // Success does not imply output: NoData succeeds with a null pointer and an untouched length.
  // NoBuffer is the opposite, an answer that arrived but had no memory to go to.
  if (c.expected == kStatusSuccess && c.with_body) {
    EXPECT_EQ(Output(request), c.body);
  } else {
    EXPECT_EQ(request.param.output, nullptr);
    EXPECT_EQ(request.param.output_length, kUntouched);
  }
}

// A refused allocation is reported here as kStatusInsufficientResources, unlike the address and
// info commands, which give kHresultOutOfMemory.
INSTANTIATE_TEST_SUITE_P(
    Answers, WaitingFormTest,
    ::testing::Values(AnswerCase{"Data", true, 0, "the answer", false, kStatusSuccess},
                      AnswerCase{"NoData", false, 0, "", false, kStatusSuccess},
                      AnswerCase{"Failure", false, static_cast<uint32_t>(kStatusObjectNameNotFound),
                                 "", false, kStatusObjectNameNotFound},
                      AnswerCase{"NoBuffer", true, 0, "x", true, kStatusInsufficientResources}),
    [](const auto& info) { return std::string(info.param.name); });

// The longest name goes out whole; one more character is refused at once,
// in either form, and a refused callback form never calls its completion.
TEST_F(ScriptedCallbackTest, NamesOfUpTo250Characters) {
  const std::string longest(250, 'n');
  Request request;
  Prepare(&request, longest, "d");
  auto result = CallAsync(&request);
  ScriptFrame frame;
  std::string name, data;
  ASSERT_TRUE(ReadNamed(&frame, &name, &data));
  EXPECT_EQ(name, longest);
  // Answering ends the valid call, so that nothing of it is left on the connection when silence is
  // checked below.
  ASSERT_TRUE(conn_->WriteFrame(frame.header.fn, frame.header.id, "ok"));
  ASSERT_EQ(result.wait_for(kFactoryWait), std::future_status::ready);
  EXPECT_EQ(result.get(), kStatusSuccess);
  EXPECT_EQ(Output(request), "ok");

  // Shared and atomic, because a completion that did run could do so on another thread and after
  // this test has returned.
  auto calls = std::make_shared<std::atomic<int>>(0);
  const ChannelCompletion counting([calls](Status, const void*, uint32_t) { ++*calls; });
  // The empty completion makes a waiting call, the counting one a callback call; both must be
  // refused in the same way.
  for (const ChannelCompletion& completion : {ChannelCompletion(), counting}) {
    Request too_long;
    Prepare(&too_long, longest + "n", "d", 0, completion);
    // Called directly on the thread that plays the server. That works only because the refusal
    // needs no answer; a submitted waiting call would block here.
    EXPECT_EQ(Call(&too_long.param, &too_long.buffers), kHresultInvalidArgument);
    EXPECT_EQ(too_long.param.output, nullptr);
  }
  // Silence is checked before the counter is read, so a late completion has had its chance to run.
  EXPECT_TRUE(conn_->Quiet(300ms));
  EXPECT_EQ(calls->load(), 0);
}

// What a host callable saw, filled on an I/O thread.
struct Seen {
  // Guards calls, which the completion fills while the test reads. It is not recursive, so count()
  // must not be called with it held.
  std::mutex mutex;
  std::vector<std::pair<Status, std::string>> calls;
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls.size();
  }
};

// The callable shares ownership of the record, so it may run after the test's own reference is
// gone. It copies the bytes during the call and stores null data as an empty string, which lets a
// bare status be compared with "".
ChannelCompletion Recording(std::shared_ptr<Seen> seen) {
  return ChannelCompletion([seen](Status status, const void* data, uint32_t length) {
    std::lock_guard<std::mutex> lock(seen->mutex);
    seen->calls.emplace_back(status, data != nullptr
                                         ? std::string(static_cast<const char*>(data), length)
                                         : std::string());
  });
}

// The call returns before the answer; the host's callable gets it.
TEST_F(ScriptedCallbackTest, TheCallbackFormHandsTheAnswerToTheHostsCallable) {
  auto seen = std::make_shared<Seen>();
  struct Reply {
    bool with_body;
    Status status;
    const char* body;
  };
  // One answer with a body and one bare failure status; the second shows that a failure reaches
  // the callable as well, with no data.
  const Reply replies[] = {{true, kStatusSuccess, "pong"}, {false, kStatusObjectNameNotFound, ""}};
  // A running total, since both rounds record into the same Seen: 1 after the first answer, 2
  // after the second.
  size_t expected_calls = 0;
  for (const Reply& reply : replies) {
    Request request;
    Prepare(&request, "cb", "ping", 0, Recording(seen));
    // No second thread is used: if this call waited for the answer, the code below that sends it
    // would never be reached.
    EXPECT_EQ(Call(&request.param, &request.buffers), kStatusSuccess);
    ScriptFrame frame;
    std::string name, data;
    ASSERT_TRUE(ReadNamed(&frame, &name, &data));
    EXPECT_EQ(data, "ping");
    // The request is at the server but unanswered, so the callable must not have run for this
    // round yet.
    EXPECT_EQ(seen->count(), expected_calls);
    if (reply.with_body) {
      ASSERT_TRUE(conn_->WriteFrame(frame.header.fn, frame.header.id, reply.body));
    } else {
      ASSERT_TRUE(conn_->WriteHeader(static_cast<uint32_t>(reply.status), 0, frame.header.id));
    }
    ++expected_calls;
    // The callable runs on another thread, so its effect is polled for. The lock below is taken
    // only after the polling, as count() takes the same mutex.
    ASSERT_TRUE(Eventually([&] { return seen->count() == expected_calls; }));
    std::lock_guard<std::mutex> lock(seen->mutex);
    EXPECT_EQ(seen->calls.back().first, reply.status);
    EXPECT_EQ(seen->calls.back().second, reply.body);
    // The answer goes to the callable alone; the allocator given with the call provides no output.
    EXPECT_EQ(request.param.output, nullptr);
  }
}

// Flag bit 0: the answer goes to the log (its text cut to 128 characters),
// not to a completion the input may carry.
TEST_F(ScriptedCallbackTest, TheNoWaitFlagLogsTheAnswer) {
  auto seen = std::make_shared<Seen>();
  // The tick count and process id make the text new for each run, so a line left in the log by an
  // earlier run cannot satisfy the search.
  const std::string unique = "pong-" + std::to_string(platform::TickCount64()) + "-" +
                             std::to_string(platform::CurrentProcessId());
  // The second body is over 200 characters, so it is sure to pass the limit whatever the length of
  // the unique part.
  for (const std::string& body : {unique, unique + std::string(200, 'z')}) {
    Request request;
    Prepare(&request, "logged", "ping", kCallbackFlagNoWait, Recording(seen));
    EXPECT_EQ(Call(&request.param, &request.buffers), kStatusSuccess);
    ScriptFrame frame;
    std::string name, data;
    ASSERT_TRUE(ReadNamed(&frame, &name, &data));
    ASSERT_TRUE(conn_->WriteFrame(frame.header.fn, frame.header.id, body));
    // The line states the full size but cuts the text: a body of 220 bytes is logged with size 220
    // and 128 characters. The line end belongs to the search, because without it an uncut text
    // would match too.
    const std::string line =
        Format(log::msg::kNetMsgReply, 0u, body.size(),
               static_cast<int>(std::min<size_t>(body.size(), 128)), body.c_str()) +
        "\r\n";
    EXPECT_TRUE(Eventually([&] { return TestLogText().find(line) != std::string::npos; })) << line;
  }
  // Checked after both lines were logged: the completion was supplied each time and the flag
  // overrode it.
  EXPECT_EQ(seen->count(), 0u);
}

// Stopping the network must release a caller blocked in the waiting form, with a cancelled status
// and no output.
TEST_F(ScriptedCallbackTest, AWaitingCallEndsWhenTheNetworkStops) {
  Request request;
  Prepare(&request, "never", "");
  auto result = CallAsync(&request);
  ScriptFrame frame;
  std::string name, data;
  ASSERT_TRUE(ReadNamed(&frame, &name, &data));  // in flight: never answered
  // Shows that the call is really blocked before the stop, so that its end can be put down to the
  // stop.
  EXPECT_EQ(result.wait_for(300ms), std::future_status::timeout);
  factory_->Notify(kNotifyStopNetwork);
  ASSERT_EQ(result.wait_for(kFactoryWait), std::future_status::ready);
  EXPECT_EQ(result.get(), kStatusCancelled);
  EXPECT_EQ(request.param.output, nullptr);
}

// Every waiting call shares the one call event and gets its own answer,
// whatever the order of the answers.
TEST_F(ScriptedCallbackTest, ConcurrentWaitingCallsEachGetTheirOwnAnswer) {
  constexpr int kCalls = 4;
  std::vector<std::unique_ptr<Request>> requests;
  std::vector<std::future<Status>> results;
  // Each Request has its own allocation, because the vector moves its elements when it grows and
  // the calls already running hold pointers into them. The results are declared after the requests
  // and so are destroyed, and waited for, first.
  for (int i = 0; i < kCalls; ++i) {
    requests.push_back(std::make_unique<Request>());
    Prepare(requests.back().get(), "n" + std::to_string(i), "d" + std::to_string(i));
    results.push_back(CallAsync(requests.back().get()));
  }
  // Frames come in whatever order the threads sent them, so frames[i] need not belong to request
  // i; only its data tells.
  std::vector<ScriptFrame> frames(kCalls);
  std::vector<std::string> datas(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    std::string name;
    ASSERT_TRUE(ReadNamed(&frames[i], &name, &datas[i]));
  }
  // Answers go out in the reverse of the arrival order, each made from its own frame's data.
  // Request 2 must end with "d2!", wherever its frame came in the sequence.
  for (int i = kCalls - 1; i >= 0; --i) {
    ASSERT_TRUE(conn_->WriteFrame(frames[i].header.fn, frames[i].header.id, datas[i] + "!"));
  }
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_EQ(results[i].wait_for(kFactoryWait), std::future_status::ready);
    EXPECT_EQ(results[i].get(), kStatusSuccess);
    EXPECT_EQ(Output(*requests[i]), "d" + std::to_string(i) + "!");
  }
}

// Command 258: the relay to the configured server, with the request's
// target as it is; the request stays the host's.
TEST_F(ScriptedCallbackTest, Command258RelaysTheRequestAsItIs) {
  FakeRequest pack;
  pack.target = "/orig?q=2";
  FakeSession session;
  const BarserverRelayInput input{&session, &pack};
  PluginCallbackParam param = {};
  param.command = kCommandBarserverRelay;
  param.input = &input;
  param.input_length = sizeof input;
  // The relay opens a connection of its own and waits for the server, so the call needs another
  // thread while this one accepts and answers.
  auto result = std::async(std::launch::async, [&] { return Call(&param, nullptr); });
  auto relay = server_.Accept();
  ASSERT_NE(relay, nullptr);
  std::string head;
  ASSERT_TRUE(relay->ReadUpgrade(&head));
  EXPECT_THAT(head, StartsWith("GET /orig?q=2 HTTP/1.1\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nConnection: Close\r\n"));
  ASSERT_TRUE(relay->Write("HTTP/1.1 204 No Content\r\n\r\n"));
  relay->Close();
  ASSERT_EQ(result.wait_for(kFactoryWait), std::future_status::ready);
  EXPECT_EQ(result.get(), kStatusSuccess);
  // The server's bytes reach the session unchanged, status line and blank line included.
  EXPECT_EQ(session.raw_text(), "HTTP/1.1 204 No Content\r\n\r\n");
  EXPECT_EQ(pack.retargets, 0);
  EXPECT_EQ(pack.releases, 0);
}

// The real data server answers "echo" with the data it was sent.
class EchoTest : public CallbackTest {
 protected:
  // A skip leaves image_ empty, and GoogleTest still runs TearDown after it, which is why TearDown
  // tests the name before removing the file.
  void SetUp() override {
    if (DataServerPath().empty()) GTEST_SKIP() << "no tarnwick-server for this build";
    // The process id keeps test processes that run at the same time from sharing an image.
    image_ =
        UnixTempDirectory() + "/tw_peer_" + std::to_string(platform::CurrentProcessId()) + ".img";
    {
      // The inner block closes the stream, and so flushes the image to disk, before the server is
      // started on it.
      std::ofstream out(LocalPathOf(image_), std::ios::binary);
      out << std::string(4096, 'i');
      ASSERT_TRUE(out.good());
    }
    std::string error;
    ASSERT_TRUE(server_.Start({"--disk", "d=" + image_}, 120, &error)) << error;
    ASSERT_NE(StartFactory(server_.address()), nullptr);
  }
  void TearDown() override {
    // The base goes first, while server_ is still alive, as members are destroyed only after
    // TearDown.
    FactoryTest::TearDown();
    if (!image_.empty()) std::remove(LocalPathOf(image_).c_str());
  }

  DataServer server_;
  std::string image_;
};

TEST_F(EchoTest, TheWaitingFormRoundTripsThroughTheDataServer) {
  struct Round {
    const char* name;
    std::string data;
    Status status;
    bool output;
  };
  // The length is no multiple of a power-of-two block, so the last piece is a partial one. i * 7
  // alone would repeat every 256 bytes; i / 251 shifts it, so byte 0 is 0 but byte 256 is 1, and
  // swapped or repeated pieces show up.
  std::string long_data(2 * 1024 * 1024 + 3, '\0');
  for (size_t i = 0; i < long_data.size(); ++i) long_data[i] = static_cast<char>(i * 7 + i / 251);
  // Echoing nothing succeeds without any output, just as an unknown name fails without one; the
  // output flag keeps these apart from the status.
  const Round rounds[] = {{"echo", "hello, server", kStatusSuccess, true},
                          {"echo", std::string(60000, 'e'), kStatusSuccess, true},
                          {"echo", long_data, kStatusSuccess, true},
                          {"echo", "", kStatusSuccess, false},
                          {"no-such-command", "x", kStatusNotSupported, false}};
  for (const Round& round : rounds) {
    host::CallbackBuffers buffers;
    std::string name = round.name;
    ChannelRequest input = {};
    input.name = name.c_str();
    input.data = round.data.data();
    input.data_length = static_cast<uint32_t>(round.data.size());
    PluginCallbackParam param = {};
    param.command = kCommandChannelRequest;
    param.input = &input;
    param.input_length = sizeof input;
    param.output_length = kUntouched;
    // A direct call is enough here, since the real server answers without help from this thread.
    EXPECT_EQ(Call(&param, &buffers), round.status) << round.name;
    if (round.output) {
      ASSERT_EQ(param.output_length, round.data.size());
      // Compared inside EXPECT_TRUE, so that a mismatch does not print two strings of 2 MiB.
      EXPECT_TRUE(std::string(static_cast<const char*>(param.output), param.output_length) ==
                  round.data);
    } else {
      EXPECT_EQ(param.output, nullptr);
      EXPECT_EQ(param.output_length, kUntouched);
    }
  }
}

}  // namespace
}  // namespace tarnwick::test
