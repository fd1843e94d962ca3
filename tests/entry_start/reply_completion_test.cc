// Reply completion on hand-made reply contexts: the list completion's
// rules, host reads, channel requests and server messages, the hand-over to
// the thread pool, and the failure and slow-reply lines with their tags.
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "cache/reply_completion.h"
#include "cache/reply_log.h"
#include "channel/byte_order.h"
#include "channel/frame_header.h"
#include "channel/reply_context.h"
#include "channel/tcp_client.h"
#include "entry_start/factory_fixture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "host/plugin_host.h"
#include "host/read_waiter.h"
#include "log/messages.h"
#include "tarnwick/callback_records.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "support/script_server.h"

#ifndef _WIN32
#include <unistd.h>

#include "support/child_exit.h"
#include "support/process_limits.h"
#endif

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Stands in for the plug-in object around a channel client that is never
// started: it forwards completions and counts block buffers given back.
class CompletionSink final : public IFactory {
 public:
  void OnReply(void* context, void* connection) override {
    // The channel client passes the context untyped. The pointer to the completion must be set
    // before the first reply, which the fixture's constructor does.
    completion->OnReply(static_cast<channel::ReplyContext*>(context), connection);
  }
  void* AllocBlockBuffer() override { return nullptr; }
  void FreeBlockBuffer(void* buffer) override {
    freed_blocks.fetch_add(1);
    ::operator delete(buffer);
  }
  void OnDatagram(const SocketAddress*, const void*, std::size_t) override {}

  cache::ReplyCompletion* completion = nullptr;
  // Atomic, since a handed-over reply may give a buffer back on a pool thread.
  std::atomic<int> freed_blocks{0};
};

// The completion's clocks: a reply's age is exact, and the system time can
// be set apart from the tick count, as a clock set while requests wait does.
// The tick count starts an hour after a made-up start of the machine.
constexpr uint64_t kTestTickStart = 3600000;
std::atomic<uint64_t> g_tick{kTestTickStart};
std::atomic<uint64_t> g_system{0};
uint64_t TestTick() { return g_tick.load(); }
uint64_t TestSystem() { return g_system.load(); }

class ReplyCompletionTest : public ::testing::Test {
 protected:
  explicit ReplyCompletionTest(uint32_t threads = 10)
      : client_(&sink_, LoopbackAddress(ClosedLoopbackPort()), 0, threads, TestOptions()),
        completion_(client_, &host_, list_event_, call_event_, {&TestTick, &TestSystem}) {
    sink_.completion = &completion_;
    g_tick = kTestTickStart;
    g_system = platform::SystemTimeMs();
  }

  // A heap context of a general request with `payload`, as Submit makes it.
  channel::ReplyContext* GeneralContext(const RequestHeader* record, uint32_t fn,
                                        const std::string& payload, Status status,
                                        uint64_t age_ms) {
    // The extra byte is for the zero that Fill writes behind the payload: an 8-byte payload asks
    // for the fixed size plus 9. OnReply takes the context over, so a test must not read it after
    // that call.
    auto* context = static_cast<channel::ReplyContext*>(
        client_.heap().Allocate(channel::kReplyContextFixedSize + payload.size() + 1));
    Fill(context, record, fn, payload, status, age_ms);
    return context;
  }

  // Takes the context from the client's pool, not from its heap as general requests do. The
  // payload and its closing zero must fit into a pool entry: the data tests use 8 + 44 bytes plus
  // 1.
  channel::ReplyContext* DataContext(const RequestHeader* record, const std::string& payload,
                                     Status status, uint64_t age_ms) {
    auto* context = static_cast<channel::ReplyContext*>(client_.context_pool().Alloc(nullptr));
    Fill(context, record, channel::MakeFunctionWord(0, kRequestTypeData, 0), payload, status,
         age_ms);
    return context;
  }

  static void Fill(channel::ReplyContext* context, const RequestHeader* record, uint32_t fn,
                   const std::string& payload, Status status, uint64_t age_ms) {
    // Tick counts, as the channel client sets them.
    const uint64_t now = g_tick.load();
    context->submit_time = now - age_ms;
    context->send_time = now - age_ms + 1;
    context->header_time = now - age_ms + 3;
    context->body_time = 0;
    context->queue_length = 2;
    context->in_flight_count = 1;
    context->data = nullptr;
    context->status_block = {status, 0};
    context->record = record;
    channel::EncodeFrameHeader({fn, static_cast<uint32_t>(payload.size()), kId},
                               context->frame_header);
    std::memcpy(context->payload(), payload.data(), payload.size());
    context->payload()[payload.size()] = 0;
  }

  static ListRequest MakeList(uint32_t app, const ListSink* sink) {
    ListRequest request;
    // Clears the whole record, so the result and the done flag start at zero and a later value
    // must come from the completion.
    std::memset(&request, 0, sizeof request);
    request.header = RequestHeader{kRequestTypeList, 0, 0, sizeof(ListRequest)};
    request.sink = sink;
    request.app_id = app;
    return request;
  }

  // Eight bytes with the id in the first four, low byte first: 901 is 0x385 and gives 85 03
  // followed by six zeros. The explicit length keeps those zeros in the string.
  static std::string Parameter(uint32_t app) {
    uint8_t bytes[8] = {};
    channel::StoreLittle32(bytes, app);
    return std::string(reinterpret_cast<char*>(bytes), 8);
  }

  // The read parameters as a data request's payload carries them.
  static std::string ReadBlock() {
    // The first byte is the block's own size. The disk key takes bytes 24 to 43, so 24 + 20 ends
    // exactly at 44. The four numbers differ, so a field read from the wrong place changes the log
    // line.
    uint8_t block[44] = {};
    block[0] = 44;
    channel::StoreLittle32(block + 4, 0x20000);
    channel::StoreLittle32(block + 8, 11);
    channel::StoreLittle32(block + 12, 12);
    channel::StoreLittle64(block + 16, 0x40000);
    for (int i = 0; i < 20; ++i) block[24 + i] = static_cast<uint8_t>(0xA0 + i);
    return std::string(reinterpret_cast<char*>(block), sizeof block);
  }

  static constexpr uint64_t kId = 5;
  // The hex form of the key bytes ReadBlock writes, 0xA0 + 0 up to 0xA0 + 19 = 0xB3. The two must
  // change together.
  static constexpr const char* kKeyHex = "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3";

  // A heap body of `bytes`, as the channel client hands it over.
  uint8_t* Body(const std::string& bytes) {
    // Allocated from the client's own heap, as the context's body is handed over with it. The
    // length is not stored here, so the caller has to set status_block.length to match.
    auto* body = static_cast<uint8_t*>(client_.heap().Allocate(bytes.size()));
    std::memcpy(body, bytes.data(), bytes.size());
    return body;
  }

  // The order matters: the client keeps the sink's address, and the completion is built from the
  // client, the host and the events. Destruction runs the other way round, so the completion goes
  // first.
  CompletionSink sink_;
  host::PluginHost host_;
  platform::Event list_event_{platform::EventReset::kManual};
  platform::Event call_event_{platform::EventReset::kManual};
  channel::tcp_client client_;
  cache::ReplyCompletion completion_;
};

// One answer to a list request with the result and number of sink calls it must lead to.
struct ListCase {
  const char* name;
  Status status;
  const char* data;  // null: no body
  bool with_sink;
  Status result;
  int sink_calls;
};

class ListCompletionTest : public ReplyCompletionTest,
                           public ::testing::WithParamInterface<ListCase> {};

// The checks follow OnReply without a wait, so the reply must be fully completed when the call
// returns. The done flag is expected in each case, failures included, as a waiting requester would
// otherwise not be released.
TEST_P(ListCompletionTest, SetsTheResultAndTheFlag) {
  const ListCase& c = GetParam();
  int calls = 0;
  const ListSink sink([&calls](const void*, const StatusBlock*) {
    ++calls;
    // Differs from the results of the other cases, so finding it in the record proves that the
    // sink's return value was used.
    return Status{0x66};
  });
  ListRequest request = MakeList(1, c.with_sink ? &sink : nullptr);
  channel::ReplyContext* context =
      GeneralContext(&request.header, channel::GeneralFunctionWord(kRequestTypeList, false),
                     Parameter(1), c.status, 0);
  if (c.data != nullptr) {
    const size_t length = std::strlen(c.data);
    context->data = static_cast<uint8_t*>(client_.heap().Allocate(length));
    std::memcpy(context->data, c.data, length);
    context->status_block.length = static_cast<uint32_t>(length);
  }
  completion_.OnReply(context, nullptr);
  EXPECT_EQ(request.result, c.result);
  EXPECT_EQ(request.header.flags & kRequestFlagDone, kRequestFlagDone);
  EXPECT_EQ(calls, c.sink_calls);
}

// With a body, the sink's return value is the result, or 0 without a sink. A success without a
// body counts as an invalid parameter, since there is nothing to deliver. A status other than
// success is passed on as it is, and the sink is not called.
INSTANTIATE_TEST_SUITE_P(
    Answers, ListCompletionTest,
    ::testing::Values(ListCase{"BodyToSink", 0, "disks", true, 0x66, 1},
                      ListCase{"BodyWithoutSink", 0, "disks", false, 0, 0},
                      ListCase{"NoBody", 0, nullptr, true, kStatusInvalidParameter, 0},
                      ListCase{"NoData255", kStatusNoData, nullptr, true, kStatusNoData, 0},
                      ListCase{"Failure", kStatusCancelled, nullptr, true, kStatusCancelled, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A reply line, found by what comes before and after its elapsed time.
bool HasLine(const std::string& log, const std::string& before_time, const std::string& after) {
  // A match on the first part alone is not enough: when the text after the digits differs, the
  // search goes on one character later, as several lines may start alike.
  for (size_t at = log.find(before_time); at != std::string::npos;
       at = log.find(before_time, at + 1)) {
    size_t p = at + before_time.size();
    while (p < log.size() && log[p] >= '0' && log[p] <= '9') ++p;
    if (log.compare(p, after.size(), after) == 0) return true;
  }
  return false;
}

// In the plain request the name follows the 8 parameter bytes and the line shows the "Z" of
// "Zeta". In the keyed one the 44-byte block lies between them, so the name starts at byte 52.
TEST_F(ReplyCompletionTest, FailedListLineCarriesTheTag) {
  ListRequest plain = MakeList(901, nullptr);
  completion_.OnReply(GeneralContext(&plain.header, channel::GeneralFunctionWord(12, false),
                                     Parameter(901) + "Zeta", kStatusObjectNameNotFound, 0),
                      nullptr);
  // With a parameter block (flagged in the frame, not in the record) the tag
  // is its disk key, a space, the name's start.
  ListRequest keyed = MakeList(902, nullptr);
  completion_.OnReply(GeneralContext(&keyed.header, channel::GeneralFunctionWord(12, true),
                                     Parameter(902) + ReadBlock() + "Q", kStatusEndOfFile, 0),
                      nullptr);
  const std::string log = TestLogText();
  // The expected line is formatted with a time of 0 and then cut behind "time:", whose five
  // characters explain the + 5. HasLine skips the real digits.
  const std::string line1 = Format(log::msg::kReplyListError, 0xC0000034u, 901u, 5ull, 0u, "Z");
  const std::string line2 =
      Format(log::msg::kReplyListError, 0xC0000011u, 902u, 5ull, 0u, (std::string(kKeyHex) + " Q").c_str());
  EXPECT_TRUE(HasLine(log, line1.substr(0, line1.find("time:") + 5), ", Z\r\n")) << log;
  EXPECT_TRUE(HasLine(log, line2.substr(0, line2.find("time:") + 5),
                      ", " + std::string(kKeyHex) + " Q\r\n"))
      << log;
}

TEST_F(ReplyCompletionTest, FailedDataAndOtherLines) {
  HostReadRequest read = {};
  read.header = RequestHeader{kRequestTypeData, 0, 0, sizeof(HostReadRequest)};
  host::ReadWaiter waiter;
  // The read has to be announced to the host before the reply is completed, or the host would not
  // know which waiter the outcome belongs to.
  ASSERT_EQ(host_.read_completions().Expect(&read, waiter.sink()), kStatusSuccess);
  completion_.OnReply(DataContext(&read.header, Parameter(11) + ReadBlock(),
                                  kStatusConnectionUnusable, 0),
                      nullptr);
  host::ReadOutcome outcome;
  // A wait of zero is enough, because the outcome is there when OnReply returns.
  ASSERT_TRUE(waiter.Wait(0ms, &outcome));
  EXPECT_EQ(outcome.status, kStatusConnectionUnusable);
  EXPECT_FALSE(outcome.has_data);
  ListRequest other = MakeList(0, nullptr);
  // The list record is reused here merely as a carrier. Its type, 0x41, is not one of those with a
  // line of their own, so the failure goes to the general line with the function word.
  other.header.type = 0x41;
  const uint32_t other_fn = channel::GeneralFunctionWord(0x41, false);
  completion_.OnReply(GeneralContext(&other.header, other_fn, Parameter(0), kStatusEmptyReply, 0),
                      nullptr);
  const std::string log = TestLogText();
  // The null connection passed to OnReply is printed as 0x0, and the offset, length and key come
  // from the block in the payload.
  const std::string data = Format(log::msg::kReplyDataError, 0xC00000D6u, 0x40000ull, 0x20000u,
                                  11u, 12u, 5ull, 0u, size_t{0}, kKeyHex);
  EXPECT_TRUE(HasLine(log, data.substr(0, data.find("time:") + 5),
                      ",conn:0x0, " + std::string(kKeyHex) + "\r\n"))
      << log;
  const std::string line = Format(log::msg::kReplyOtherError, 0xC03A0018u, other_fn, 5ull, 0u,
                                  size_t{0});
  EXPECT_TRUE(HasLine(log, line.substr(0, line.find("time:") + 5), ",conn:0x0\r\n")) << log;
}

// Slower than 2000 ms is slow; exactly 2000 ms is not.
TEST_F(ReplyCompletionTest, OnlyRepliesSlowerThanTwoSecondsAreLogged) {
  // The two requests differ by 1 ms in age. Both end in "no data", which gets no failure line, so
  // a line for either can come from slowness alone.
  ListRequest quick = MakeList(903, nullptr);
  completion_.OnReply(GeneralContext(&quick.header, channel::GeneralFunctionWord(12, false),
                                     Parameter(903) + "q", kStatusNoData, 2000),
                      nullptr);
  ListRequest slow = MakeList(904, nullptr);
  completion_.OnReply(GeneralContext(&slow.header, channel::GeneralFunctionWord(12, false),
                                     Parameter(904) + "s", kStatusNoData, 2001),
                      nullptr);
  const std::string log = TestLogText();
  EXPECT_THAT(log, ::testing::Not(HasSubstr(", appid:903,")));
  const std::string line = Format(log::msg::kReplyListSlow, 2001u, 904u, 5ull, "s");
  // Level 4 is the warning level.
  EXPECT_THAT(log, HasSubstr("[Warn ] \t" + line + "\r\n")) << log;
}

// The slow lines of data and other replies give each step's time.
TEST_F(ReplyCompletionTest, SlowDataAndOtherLinesCarryTheirSteps) {
  HostReadRequest read = {};
  read.header = RequestHeader{kRequestTypeData, 0, 0, sizeof(HostReadRequest)};
  host::ReadWaiter waiter;
  ASSERT_EQ(host_.read_completions().Expect(&read, waiter.sink()), kStatusSuccess);
  channel::ReplyContext* data = DataContext(&read.header, Parameter(11) + ReadBlock(), 0, 2001);
  data->body_time = data->header_time + 4;
  data->data = Body("late");
  data->status_block.length = 4;
  // The send figure is a time of day: the system time when it was sent.
  const unsigned long long data_sent = g_system.load() - 2001 + 1;
  completion_.OnReply(data, nullptr);
  host::ReadOutcome outcome;
  ASSERT_TRUE(waiter.Wait(0ms, &outcome));
  EXPECT_EQ(outcome.status, kStatusSuccess);

  ListRequest other = MakeList(0, nullptr);
  other.header.type = 0x41;
  const uint32_t other_fn = channel::GeneralFunctionWord(0x41, false);
  channel::ReplyContext* reply =
      GeneralContext(&other.header, other_fn, Parameter(0), kStatusNoData, 2500);
  reply->body_time = reply->header_time + 7;
  const unsigned long long other_sent = g_system.load() - 2500 + 1;
  completion_.OnReply(reply, nullptr);

  const std::string log = TestLogText();
  const std::string data_line =
      Format(log::msg::kReplyDataSlow, 2001u, 1ull, 2ull, 4ull, data_sent, size_t{0}, 5ull,
             channel::MakeFunctionWord(0, kRequestTypeData, 0), 2u, 1u, 0x40000ull, 0x20000u, 11u,
             12u, kKeyHex);
  const std::string other_line = Format(log::msg::kReplyOtherSlow, 2500u, 1ull, 2ull, 7ull,
                                        other_sent, size_t{0}, 5ull, other_fn, 2u, 1u);
  EXPECT_THAT(log, HasSubstr("[Warn ] \t" + data_line + "\r\n")) << log;
  EXPECT_THAT(log, HasSubstr("[Warn ] \t" + other_line + "\r\n")) << log;
}

// The system time set an hour back or forth while a reply was awaited
// changes none of its durations: a quick reply is not slow, a slow one keeps
// its figures, and its send time is the time of day on the clock as it is
// set now.
class ReplyLineClockTest : public ReplyCompletionTest,
                           public ::testing::WithParamInterface<int64_t> {};

TEST_P(ReplyLineClockTest, AJumpOfTheSystemTimeChangesNoDuration) {
  const int64_t jump_ms = GetParam();
  const size_t log_start = TestLogText().size();
  const uint32_t app = 920 + static_cast<uint32_t>(jump_ms / 3600000 + 1);
  ListRequest quick = MakeList(app, nullptr);
  channel::ReplyContext* quick_context =
      GeneralContext(&quick.header, channel::GeneralFunctionWord(12, false),
                     Parameter(app) + "q", kStatusNoData, 100);
  ListRequest other = MakeList(0, nullptr);
  other.header.type = 0x41;
  const uint32_t other_fn = channel::GeneralFunctionWord(0x41, false);
  channel::ReplyContext* slow_context =
      GeneralContext(&other.header, other_fn, Parameter(0), kStatusNoData, 2500);
  slow_context->body_time = slow_context->header_time + 7;

  g_system = g_system.load() + static_cast<uint64_t>(jump_ms);
  completion_.OnReply(quick_context, nullptr);
  completion_.OnReply(slow_context, nullptr);

  const std::string log = TestLogText().substr(log_start);
  EXPECT_THAT(log, ::testing::Not(HasSubstr(", appid:" + std::to_string(app) + ","))) << log;
  const std::string line = Format(log::msg::kReplyOtherSlow, 2500u, 1ull, 2ull, 7ull,
                                  static_cast<unsigned long long>(g_system.load() - 2500 + 1),
                                  size_t{0}, 5ull, other_fn, 2u, 1u);
  EXPECT_THAT(log, HasSubstr("[Warn ] \t" + line + "\r\n")) << log;
}

INSTANTIATE_TEST_SUITE_P(SystemTime, ReplyLineClockTest,
                         ::testing::Values(int64_t{-3600000}, int64_t{0}, int64_t{3600000}),
                         [](const auto& info) {
                           return info.param < 0   ? std::string("HourBack")
                                  : info.param > 0 ? std::string("HourForward")
                                                   : std::string("Unchanged");
                         });

TEST_F(ReplyCompletionTest, AHostReadGetsItsBytes) {
  HostReadRequest read = {};
  read.header = RequestHeader{kRequestTypeData, 0, 0, sizeof(HostReadRequest)};
  host::ReadWaiter waiter;
  ASSERT_EQ(host_.read_completions().Expect(&read, waiter.sink()), kStatusSuccess);
  channel::ReplyContext* context = DataContext(&read.header, Parameter(11) + ReadBlock(), 0, 0);
  context->data = Body("sector bytes");
  // The length of "sector bytes". The host gets as many bytes as this field says.
  context->status_block.length = 12;
  completion_.OnReply(context, nullptr);
  host::ReadOutcome outcome;
  ASSERT_TRUE(waiter.Wait(0ms, &outcome));
  EXPECT_EQ(outcome.status, kStatusSuccess);
  EXPECT_EQ(std::string(outcome.data.begin(), outcome.data.end()), "sector bytes");
}

struct MessageCase {
  const char* name;
  std::string body;
  bool delivered;
  bool named;
  std::string message_name;
  std::string data;
};

class ServerMessageTest : public ReplyCompletionTest,
                          public ::testing::WithParamInterface<MessageCase> {};

// Traces of the layout: for n = 0, P is 9 rounded down to 8, so the data starts at byte 8. For n =
// 4, 13 also gives 8, and bytes 5 to 7 must be zero, so an X there drops the message. The octal 20
// is n = 16 with P = 24, far beyond a body of 3 bytes. The strings carry explicit lengths because
// of the zeros inside them.
TEST_P(ServerMessageTest, GoesToTheHostSlotOfItsForm) {
  const MessageCase& c = GetParam();
  std::vector<host::ServerMessage> got;
  host_.set_server_message_sink([&got](const host::ServerMessage& message) {
    got.push_back(message);
    return Status{0};
  });
  // A message nobody waits for has a bare header as its record. The kind in it sets it apart from
  // the answer to a channel request, which has the same type.
  RequestHeader record{kRequestTypePluginMessage, kMessageKindUnsolicited, 0,
                       static_cast<uint32_t>(c.body.size())};
  channel::ReplyContext* context =
      GeneralContext(&record, channel::GeneralFunctionWord(kRequestTypePluginMessage, false), "",
                     0, 0);
  context->data = Body(c.body);
  context->status_block.length = static_cast<uint32_t>(c.body.size());
  completion_.OnReply(context, nullptr);
  // Stops on a wrong count, so that got[0] is not read from an empty list below.
  ASSERT_EQ(got.size(), c.delivered ? 1u : 0u);
  if (!c.delivered) return;
  EXPECT_EQ(got[0].named, c.named);
  EXPECT_EQ(got[0].name, c.message_name);
  if (c.named) {
    EXPECT_EQ(got[0].command, kCommandServerMessage);
  }
  EXPECT_EQ(std::string(got[0].data.begin(), got[0].data.end()), c.data);
}

// Bodies: u8 n, the name, zeros up to P = (n + 9) rounded down to 8, the
// data, two zero bytes.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ServerMessageTest,
    ::testing::Values(
        MessageCase{"NoNameToSlot9", std::string("\0\0\0\0\0\0\0\0hello\0\0", 15), true, false, "",
                    "hello"},
        MessageCase{"NamedToSlot11", std::string("\4ping\0\0\0payload\0\0", 17), true, true, "ping",
                    "payload"},
        MessageCase{"NameNotEndedIsDropped", std::string("\4pingXXXpayload\0\0", 17), false, false,
                    "", ""},
        MessageCase{"ShorterThanItsNameIsDropped", std::string("\20ab", 3), false, false, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReplyCompletionTest, AWaitingChannelRequestGetsTheAnswerInTheHostsBuffer) {
  // Owns the memory that param.output points to, so it has to live until the checks are done.
  std::vector<std::unique_ptr<char[]>> buffers;
  const Allocator allocator([&buffers](std::size_t bytes) -> void* {
    buffers.push_back(std::make_unique<char[]>(bytes));
    return buffers.back().get();
  });
  const Allocator no_allocator;
  // Runs the same answer with a working allocator and with an empty one, with fresh records each
  // time so that no result is carried over.
  for (const Allocator* with : {&allocator, &no_allocator}) {
    PluginCallbackParam param = {};
    ChannelWaitRequest request = {};
    request.header = RequestHeader{kRequestTypePluginMessage, kMessageKindChannel, 0,
                                   sizeof(ChannelWaitRequest)};
    request.allocator = with;
    request.param = &param;
    channel::ReplyContext* context = GeneralContext(
        &request.header, channel::GeneralFunctionWord(kRequestTypePluginMessage, false), "", 0, 0);
    context->data = Body("answer");
    context->status_block.length = 6;
    completion_.OnReply(context, nullptr);
    // Set in both rounds: the waiting side has to be released even when its answer could not be
    // stored.
    EXPECT_EQ(request.header.flags & kRequestFlagDone, kRequestFlagDone);
    if (with == &allocator) {
      EXPECT_EQ(request.result, kStatusSuccess);
      ASSERT_EQ(param.output_length, 6u);
      EXPECT_EQ(std::string(static_cast<const char*>(param.output), 6), "answer");
    } else {
      // No buffer for the answer.
      EXPECT_EQ(request.result, kStatusInsufficientResources);
      EXPECT_EQ(param.output, nullptr);
    }
  }
}

TEST_F(ReplyCompletionTest, AChannelRequestInCallbackFormIsCompletedOnceAndDeleted) {
  int calls = 0;
  Status got_status = 0;
  std::string got_data;
  // Made with new because the completion deletes it. A record on the stack would be deleted as
  // well, and the test must not touch this one after OnReply.
  auto* request = new ChannelCallbackRequest;
  // Zeroing comes before the function object is built in place, or it would wipe a live object.
  // The cast to void* tells the compiler that the raw write is meant.
  std::memset(static_cast<void*>(request), 0, sizeof *request);
  request->header = RequestHeader{kRequestTypePluginMessage, kMessageKindChannel,
                                  kRequestFlagCallbackForm, sizeof(ChannelCallbackRequest)};
  // After the zeroing, held is plain bytes and no object yet, so it is constructed in place. The
  // completion pointer is then set to it, and the record's callback flag selects this path over
  // the waiting form.
  new (&request->held) ChannelCompletion(
      [&](Status status, const void* data, uint32_t length) {
        ++calls;
        got_status = status;
        // Copies the bytes inside the callback, as the test does not own the reply's body.
        got_data.assign(static_cast<const char*>(data), length);
      });
  request->completion = &request->held;
  channel::ReplyContext* context = GeneralContext(
      &request->header, channel::GeneralFunctionWord(kRequestTypePluginMessage, false), "", 0, 0);
  context->data = Body("done");
  context->status_block.length = 4;
  // The record is deleted by the completion (ASan sees a leak or a double
  // free otherwise).
  completion_.OnReply(context, nullptr);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got_status, kStatusSuccess);
  EXPECT_EQ(got_data, "done");
}

// The thread running the reply is taken off the count first. From 4 threads 3 remain, fewer than
// 4, and the reply goes to the pool. From 5 exactly 4 remain, and it stays on the caller.
struct HandOverCase {
  uint32_t threads;
  bool on_pool;
};

class HandOverTest : public ReplyCompletionTest,
                     public ::testing::WithParamInterface<HandOverCase> {
 protected:
  // GetParam is static, so it can be called here although the parameter base is not constructed
  // yet.
  HandOverTest() : ReplyCompletionTest(GetParam().threads) {}
};

// Fewer than 4 I/O threads left free: the reply runs on a pool thread.
TEST_P(HandOverTest, KeepsFourIoThreadsFree) {
  // Atomic, since the sink may write it on a pool thread while this thread reads it later.
  std::atomic<bool> other_thread{false};
  const std::thread::id caller = std::this_thread::get_id();
  const ListSink sink([&](const void*, const StatusBlock*) {
    other_thread = std::this_thread::get_id() != caller;
    return Status{0};
  });
  ListRequest request = MakeList(1, &sink);
  channel::ReplyContext* context =
      GeneralContext(&request.header, channel::GeneralFunctionWord(12, false), Parameter(1), 0, 0);
  context->data = static_cast<uint8_t*>(client_.heap().Allocate(3));
  std::memcpy(context->data, "abc", 3);
  context->status_block.length = 3;
  // Its address serves as a non-null connection. The value itself has no meaning.
  int fake_connection = 0;
  completion_.OnReply(context, &fake_connection);
  // Needed before the checks and before the function returns: a pool thread may still be using the
  // request and the sink, which live on this stack.
  completion_.WaitForHandedOver();
  EXPECT_EQ(request.header.flags & kRequestFlagDone, kRequestFlagDone);
  EXPECT_EQ(other_thread.load(), GetParam().on_pool);
  // The count must end where it began, so whatever a running reply takes off it has to be put back
  // on both paths.
  EXPECT_EQ(client_.thread_count().load(), GetParam().threads);
}

INSTANTIATE_TEST_SUITE_P(Threads, HandOverTest,
                         ::testing::Values(HandOverCase{1, true}, HandOverCase{4, true},
                                           HandOverCase{5, false}, HandOverCase{10, false}));

#ifndef _WIN32
// A pool that cannot take the reply: the line, and the reply runs on the
// connection's own thread. The thread limit holds for a whole process, so
// this runs in a child process.
class RefusedHandOverTest : public ReplyCompletionTest {
 protected:
  // With a single I/O thread none is left free, so the completion must try the pool and meets the
  // refusal.
  RefusedHandOverTest() : ReplyCompletionTest(1) {}

  void RunWithoutPoolThreads() {
    const std::thread::id caller = std::this_thread::get_id();
    std::thread::id ran_on;
    const ListSink sink([&](const void*, const StatusBlock*) {
      ran_on = std::this_thread::get_id();
      return Status{0};
    });
    ListRequest request = MakeList(3, &sink);
    channel::ReplyContext* context = GeneralContext(
        &request.header, channel::GeneralFunctionWord(12, false), Parameter(3), 0, 0);
    context->data = static_cast<uint8_t*>(client_.heap().Allocate(3));
    std::memcpy(context->data, "abc", 3);
    context->status_block.length = 3;
    int fake_connection = 0;
    {
      // The limit covers just the OnReply call and ends with the block. A limit that cannot be set
      // up ends the child by its own exit, apart from a failed check.
      auto allowance = ThreadAllowance::Allow(0);
      if (!allowance) ExitSetUpFailed();
      completion_.OnReply(context, &fake_connection);
    }
    // The sink ran on this thread, so the reply was not lost with the refused hand-over, and no
    // wait is needed before reading the results.
    EXPECT_EQ(ran_on, caller);
    EXPECT_EQ(request.header.flags & kRequestFlagDone, kRequestFlagDone);
    EXPECT_EQ(client_.thread_count().load(), 1u);
    const std::string line = Format(log::msg::kReplyQueueWorkFailed, 8u, 0u, 3u, 5ull);
    EXPECT_THAT(TestLogText(), HasSubstr("[Error] \t" + line + "\r\n"));
    // The parent sees nothing but the exit code, so failed checks in the child have to be turned
    // into one.
    ExitWithTestResult();
  }
};

TEST_F(RefusedHandOverTest, RunsTheReplyOnTheConnectionsThread) {
  if (geteuid() != 0) GTEST_SKIP() << "limiting the threads needs root";
  // In this style the child starts the test program afresh and runs this test alone, instead of
  // continuing from a fork of a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunWithoutPoolThreads(), testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace tarnwick::test
