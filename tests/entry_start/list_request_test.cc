// RequestList through a started plug-in object against a scripted tunnel
// server: the frame that leaves, the answer that reaches the sink, and the
// requests that end without an answer.
#include <chrono>
#include <cstring>
#include <future>
#include <string>

#include "channel/byte_order.h"
#include "channel/frame_header.h"
#include "entry/data_factory.h"
#include "entry_start/factory_fixture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "log/messages.h"
#include "support/eventually.h"
#include "support/script_server.h"
#include "support/test_log.h"
#include "tarnwick/disk_descriptor.h"
#include "tarnwick/status.h"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;

// Cleared first because the tests compare the descriptor byte for byte with what was sent, padding
// included. The key bytes count up from 1, which gives the log test a predictable hex text.
DiskDescriptor Descriptor(int32_t app, uint64_t disk_size) {
  DiskDescriptor descriptor;
  std::memset(&descriptor, 0, sizeof descriptor);
  descriptor.length = kDiskDescriptorMinLength;
  descriptor.app_id = static_cast<uint32_t>(app);
  descriptor.file_id = 0x55;
  descriptor.disk_size = disk_size;
  for (size_t i = 0; i < kDiskKeySize; ++i) descriptor.disk_key[i] = static_cast<uint8_t>(i + 1);
  return descriptor;
}

std::string Little32(uint32_t value) {
  uint8_t bytes[4];
  channel::StoreLittle32(bytes, value);
  return std::string(reinterpret_cast<char*>(bytes), 4);
}

// What the sink saw.
struct SinkRecord {
  int calls = 0;
  std::string data;
  StatusBlock status{};
};

// The sink keeps only the pointer, so the record must outlive every request that uses it. The
// given answer is what RequestList is expected to return.
ListSink RecordingSink(SinkRecord* record, Status answer) {
  return ListSink([record, answer](const void* data, const StatusBlock* status) {
    ++record->calls;
    // Copies by length, since the data need not end in a zero byte.
    record->data.assign(static_cast<const char*>(data), status->length);
    record->status = *status;
    return answer;
  });
}

class ListRequestTest : public ScriptedFactoryTest {
 protected:
  // RequestList blocks until its request ends, so it runs on a thread of its own while the test
  // plays the server. Descriptor and text are copied into the task; the sink is passed by pointer
  // and must outlive the future.
  std::future<Status> AsyncList(const ListSink* sink, DiskDescriptor descriptor,
                                std::string text) {
    // Without the async policy the call might be deferred, and wait_for would then report that
    // instead of waiting.
    return std::async(std::launch::async, [this, sink, descriptor, text] {
      return factory_->RequestList(*sink, &descriptor, text.c_str());
    });
  }
};

struct FrameCase {
  const char* name;
  uint64_t disk_size;
  const char* text;
};

class ListFrameTest : public ListRequestTest, public ::testing::WithParamInterface<FrameCase> {};

// The descriptor goes as the parameter block only with a disk size; an
// empty text is no text. The parameter is the application id, high half 0.
TEST_P(ListFrameTest, SendsWhatTheRequestHolds) {
  const FrameCase& c = GetParam();
  SinkRecord seen;
  // Declared before the future on purpose: the future's destructor waits for the task, so an early
  // return from a failed assertion still finds sink and record alive.
  const ListSink sink = RecordingSink(&seen, 0x1234);
  const DiskDescriptor descriptor = Descriptor(9, c.disk_size);
  auto result = AsyncList(&sink, descriptor, c.text);

  ScriptFrame frame;
  ASSERT_TRUE(conn_->ReadFrame(&frame));
  const bool with_block = c.disk_size != 0;
  EXPECT_EQ(frame.header.fn, channel::GeneralFunctionWord(kRequestTypeList, with_block));
  // The payload starts with eight bytes, 09 00 00 00 for the application and four zeros. The
  // descriptor follows if there is one, then the text without a terminator, so "win10" without a
  // descriptor makes 13 bytes.
  std::string expected = Little32(9) + Little32(0);
  if (with_block) expected.append(reinterpret_cast<const char*>(&descriptor), descriptor.length);
  expected += c.text;
  EXPECT_EQ(frame.payload, expected);

  // The reply repeats the id of the request, which ties it to the waiting caller.
  ASSERT_TRUE(conn_->WriteFrame(frame.header.fn, frame.header.id, "alpha 0102 1000 9\n"));
  ASSERT_EQ(result.wait_for(kFactoryWait), std::future_status::ready);
  EXPECT_EQ(result.get(), 0x1234);  // the sink's value is the result
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.data, "alpha 0102 1000 9\n");
  EXPECT_EQ(seen.status.status, 0);
  EXPECT_EQ(seen.status.length, seen.data.size());
}

INSTANTIATE_TEST_SUITE_P(Frames, ListFrameTest,
                         ::testing::Values(FrameCase{"NoDescriptorNoText", 0, ""},
                                           FrameCase{"NoDescriptorText", 0, "win10"},
                                           FrameCase{"DescriptorNoText", 1 << 20, ""},
                                           FrameCase{"DescriptorText", 1 << 20, "w"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The id -1 is stored as 0xFFFFFFFF and refused before anything is sent. The call returns by
// itself, so it needs no second thread.
TEST_F(ListRequestTest, NegativeApplicationIdSendsNothing) {
  SinkRecord seen;
  const ListSink sink = RecordingSink(&seen, 0);
  const DiskDescriptor descriptor = Descriptor(-1, 0);
  EXPECT_EQ(factory_->RequestList(sink, &descriptor, "x"), kStatusNotSupported);
  EXPECT_TRUE(conn_->Quiet(300ms));
  EXPECT_EQ(seen.calls, 0);
}

TEST_F(ListRequestTest, FailedAndEmptyAnswersSkipTheSink) {
  SinkRecord seen;
  const ListSink sink = RecordingSink(&seen, 0x77);
  const DiskDescriptor descriptor = Descriptor(3, 0);
  struct Answer {
    uint32_t fn;  // an empty reply carries its answer in fn
    Status expected;
  };
  // Both answers use the same connection, so the second round also shows that a failed request
  // leaves the tunnel usable.
  for (const Answer answer : {Answer{static_cast<uint32_t>(kStatusObjectNameNotFound),
                                     kStatusObjectNameNotFound},
                              Answer{static_cast<uint32_t>(kStatusNoData), kStatusNoData}}) {
    auto result = AsyncList(&sink, descriptor, "");
    ScriptFrame frame;
    ASSERT_TRUE(conn_->ReadFrame(&frame));
    ASSERT_TRUE(conn_->WriteHeader(answer.fn, 0, frame.header.id));
    ASSERT_EQ(result.wait_for(kFactoryWait), std::future_status::ready);
    EXPECT_EQ(result.get(), answer.expected);
  }
  EXPECT_EQ(seen.calls, 0);
}

// The failure line names the request by its descriptor's disk key and the
// text's first character, or by that character alone.
TEST_F(ListRequestTest, AFailedAnswerIsLoggedWithTheRequestsTag) {
  SinkRecord seen;
  const ListSink sink = RecordingSink(&seen, 0);
  struct TagCase {
    uint64_t disk_size;
    const char* text;
    std::string tag;
  };
  const std::string key = "0102030405060708090A0B0C0D0E0F1011121314";
  for (const TagCase& c : {TagCase{1 << 20, "Qname", key + " Q"}, TagCase{0, "Zeta", "Z"}}) {
    const DiskDescriptor descriptor = Descriptor(77, c.disk_size);
    auto result = AsyncList(&sink, descriptor, c.text);
    ScriptFrame frame;
    ASSERT_TRUE(conn_->ReadFrame(&frame));
    ASSERT_TRUE(conn_->WriteHeader(static_cast<uint32_t>(kStatusObjectNameNotFound), 0,
                                   frame.header.id));
    ASSERT_EQ(result.wait_for(kFactoryWait), std::future_status::ready);
    EXPECT_EQ(result.get(), kStatusObjectNameNotFound);
    const std::string line = Format(log::msg::kReplyListError, 0xC0000034u, 77u,
                                    static_cast<unsigned long long>(frame.header.id), 0u, "");
    const std::string head = line.substr(0, line.find("time:") + 5);
    // The caller has its answer before the line is written.
    std::string log;
    ASSERT_TRUE(Eventually([&] {
      log = TestLogText();
      const size_t found = log.find(head);
      return found != std::string::npos && log.find("\r\n", found) != std::string::npos;
    })) << log;
    const size_t at = log.find(head);
    const size_t end = log.find("\r\n", at);
    EXPECT_EQ(log.substr(end - c.tag.size() - 2, c.tag.size() + 2), ", " + c.tag) << log.substr(at, end - at);
  }
}

TEST_F(ListRequestTest, InFlightWhenTheNetworkStopsEndsCancelled) {
  SinkRecord seen;
  const ListSink sink = RecordingSink(&seen, 0);
  auto result = AsyncList(&sink, Descriptor(4, 0), "");
  ScriptFrame frame;
  ASSERT_TRUE(conn_->ReadFrame(&frame));  // in flight: the server never answers
  // Sent only after the frame has been read, so the request is surely in flight and not refused at
  // submission.
  factory_->Notify(kNotifyStopNetwork);
  ASSERT_EQ(result.wait_for(kFactoryWait), std::future_status::ready);
  EXPECT_EQ(result.get(), kStatusCancelled);
  EXPECT_EQ(seen.calls, 0);
}

// After the stop the channel client completes a request inside Submit, so
// the completion's pulse comes before the caller waits; the flag still ends
// the wait. A second stop is harmless.
TEST_F(ListRequestTest, CompletionBeforeTheWaitStillReturns) {
  factory_->Notify(kNotifyStopNetwork);
  factory_->Notify(kNotifyStopNetwork);
  SinkRecord seen;
  const ListSink sink = RecordingSink(&seen, 0);
  auto result = AsyncList(&sink, Descriptor(4, 0), "abc");
  ASSERT_EQ(result.wait_for(kFactoryWait), std::future_status::ready);
  EXPECT_EQ(result.get(), kStatusCancelled);
  // The stop must also close the tunnel that SetUp accepted.
  EXPECT_TRUE(conn_->WaitClosed());
}

// The request afterwards proves that neither code stopped the network: it still reaches the server
// and returns the sink's 5.
TEST_F(ListRequestTest, OtherNotifyCodesChangeNothing) {
  factory_->Notify(1);
  factory_->Notify(0x1234);
  SinkRecord seen;
  const ListSink sink = RecordingSink(&seen, 5);
  auto result = AsyncList(&sink, Descriptor(2, 0), "");
  ScriptFrame frame;
  ASSERT_TRUE(conn_->ReadFrame(&frame));
  ASSERT_TRUE(conn_->WriteFrame(frame.header.fn, frame.header.id, "x"));
  ASSERT_EQ(result.wait_for(kFactoryWait), std::future_status::ready);
  EXPECT_EQ(result.get(), 5);
}

// Many callers wait on the one list event, each for its own flag.
TEST_F(ListRequestTest, ConcurrentCallersEachGetTheirOwnAnswer) {
  constexpr int kCallers = 6;
  SinkRecord seen[kCallers];
  std::vector<ListSink> sinks;
  // All sinks are added before the first request starts, because growing the vector moves its
  // elements and would leave running requests with stale pointers.
  for (int i = 0; i < kCallers; ++i) sinks.push_back(RecordingSink(&seen[i], 100 + i));
  std::vector<std::future<Status>> results;
  // The application id doubles as the caller's number, so the server can tell the requests apart.
  for (int i = 0; i < kCallers; ++i) results.push_back(AsyncList(&sinks[i], Descriptor(i, 0), ""));
  for (int i = 0; i < kCallers; ++i) {
    ScriptFrame frame;
    ASSERT_TRUE(conn_->ReadFrame(&frame));
    // Frames may arrive in any order, so each reply is made from the id in the first four payload
    // bytes, not from the loop counter.
    const uint32_t app = channel::LoadLittle32(
        reinterpret_cast<const uint8_t*>(frame.payload.data()));
    ASSERT_TRUE(conn_->WriteFrame(frame.header.fn, frame.header.id, "app" + std::to_string(app)));
  }
  for (int i = 0; i < kCallers; ++i) {
    ASSERT_EQ(results[i].wait_for(kFactoryWait), std::future_status::ready);
    // Caller 3 must get 103 from its own sink and "app3" as data; a mixed-up reply would break the
    // second check, a mixed-up sink the first.
    EXPECT_EQ(results[i].get(), 100 + i);
    EXPECT_EQ(seen[i].data, "app" + std::to_string(i));
  }
}

}  // namespace
}  // namespace tarnwick::test
