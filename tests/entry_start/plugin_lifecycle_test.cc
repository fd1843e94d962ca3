// Start, registration and teardown of the plug-in object with a real host
// object: what a started object leaves with the host, and that a failed
// start or registration leaves nothing running and nothing that reaches it.
#include <chrono>
#include <optional>
#include <string>

#include "entry/data_factory.h"
#include "entry/plugin_start.h"
#include "entry/read_ahead_settings.h"
#include "entry_start/factory_fixture.h"
#include "entry_start/thread_census.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "host/plugin_host.h"
#include "support/script_server.h"
#include "tarnwick/callback_records.h"
#include "tarnwick/status.h"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A host that refuses the plug-in callback registration and otherwise is
// the real host object.
class CallbackRefusingHost final : public IPluginHost {
 public:
  explicit CallbackRefusingHost(Status refusal) : refusal_(refusal) {}
  Status Register(const PluginRegistration* registration, uint32_t reserved) override {
    return inner.Register(registration, reserved);
  }
  Status Complete(HostReadRequest* request, const StatusBlock* status, const void* data) override {
    return inner.Complete(request, status, data);
  }
  Status AddHttpHandler(const char* name, const HttpHandler& handler, uint32_t reserved) override {
    return inner.AddHttpHandler(name, handler, reserved);
  }
  Status DeliverServerMessage(uint32_t reserved, const void* bytes, uint32_t length) override {
    return inner.DeliverServerMessage(reserved, bytes, length);
  }
  // Only the register flag is refused. A call with another flag, such as the withdrawal during
  // teardown, still reaches the real host, so the cleanup path runs unchanged.
  Status RegisterPluginCallback(const char* name, PluginCallbackFn function, void* context,
                                uint32_t flag) override {
    if (flag == kPluginCallbackRegister) return refusal_;
    return inner.RegisterPluginCallback(name, function, context, flag);
  }
  Status DeliverNamedMessage(const char* name, const ServerMessageRecord* message,
                             const ServerMessageCallback* callback) override {
    return inner.DeliverNamedMessage(name, message, callback);
  }
  uint64_t SessionValue() override { return inner.SessionValue(); }

  // Public so that a test can look at what the failed start left in the real host object behind
  // the wrapper.
  host::PluginHost inner{kTestSession};

 private:
  const Status refusal_;
};

// Finds the handler for the target and calls it with a null first argument. A missing handler is
// recorded as a failure, so a false result in a test that passes means the handler is still there
// and declined.
bool HandlerAnswers(host::PluginHost& host, const std::string& target) {
  HttpHandler handler = host.http_handlers().Find(target.data(), target.size());
  EXPECT_TRUE(handler) << target;
  return handler(nullptr, http_verb::get, target.data(), target.size());
}

// Waits up to five seconds, since a thread may still be on its way out when the teardown returns.
// The bound is "at most", because unrelated threads may have ended in the meantime.
void ExpectThreadsBackTo(const std::optional<int>& before) {
  if (!before) return;  // threads cannot be counted here
  const std::optional<int> after = WaitForThreadCountAtMost(*before, 5s);
  ASSERT_TRUE(after);
  EXPECT_LE(*after, *before) << "a plug-in thread outlived the teardown";
}

class PluginLifecycleTest : public FactoryTest {
 protected:
  ScriptServer server_;
};

TEST_F(PluginLifecycleTest, AStartedObjectIsRegisteredWithItsCallbackAndHandlers) {
  ASSERT_NE(StartFactory(server_.address()), nullptr);
  // The host holds an interface pointer. The cast makes both sides the same type, as a base part
  // may lie at another address than the whole object.
  EXPECT_EQ(host_.plugin(), static_cast<IPlugin*>(factory_));
  EXPECT_EQ(host_.plugin_id(), kPluginId);
  EXPECT_EQ(host_.registration_value(), kPluginRegistrationValue);
  EXPECT_THAT(host_.plugin_callbacks().Names(), ElementsAre("VorEzoRoduvad"));
  EXPECT_THAT(host_.http_handlers().Names(), ElementsAre("VorEzoRoduvad", "barserver"));
  EXPECT_EQ(entry::g_currentFactory.load(), factory_);

  // The registered callback reaches the object: without an allocator the
  // plug-in information has nowhere to go.
  PluginCallbackParam param = {};
  param.command = kCommandPluginInfo;
  EXPECT_EQ(host_.CallPluginCallback("VorEzoRoduvad", &param, nullptr), kHresultInvalidArgument);

  // The session value goes into the primary connection's cookie line.
  auto conn = server_.Accept();
  // Stops the test here, because the next lines read through the connection.
  ASSERT_NE(conn, nullptr);
  std::string head;
  ASSERT_TRUE(conn->ReadUpgrade(&head));
  EXPECT_THAT(head, ::testing::HasSubstr("cookie: " + std::to_string(kTestSession) + "\r\n"));
}

// The host's own registration is refused here after the callback and the handlers went in, so the
// teardown has real entries to withdraw. In the refused callback test the start ends before the
// handlers exist.
TEST_F(PluginLifecycleTest, ARefusedRegistrationTearsTheObjectDown) {
  // Counted before the object is made, so threads started by its constructor would show up too.
  const std::optional<int> before = ProcessThreadCount();
  host_.set_register_status(kStatusInvalidParameter);
  // The pointer is not stored in factory_: a failed StartAndRegister frees the object, and the
  // test must not use the pointer after the call.
  auto* factory = new entry::CDataFactory(&host_, server_.address(), 4, TestOptions());
  EXPECT_EQ(entry::StartAndRegister(factory, &host_, kOneGiB, 1), kStatusInvalidParameter);

  EXPECT_EQ(host_.plugin(), nullptr);
  EXPECT_EQ(entry::g_currentFactory.load(), nullptr);
  // The callback was withdrawn; the handler copies the host keeps stay, but
  // answer without reaching the freed object.
  EXPECT_THAT(host_.plugin_callbacks().Names(), IsEmpty());
  EXPECT_FALSE(HandlerAnswers(host_, "/VorEzoRoduvad/post_file_data"));
  EXPECT_FALSE(HandlerAnswers(host_, "/barserver"));
  ExpectThreadsBackTo(before);
}

TEST_F(PluginLifecycleTest, ARefusedCallbackRegistrationFailsTheStart) {
  const std::optional<int> before = ProcessThreadCount();
  CallbackRefusingHost host(kStatusObjectNameNotFound);
  auto* factory = new entry::CDataFactory(&host, server_.address(), 4, TestOptions());
  EXPECT_EQ(entry::StartAndRegister(factory, &host, kOneGiB, 1), kStatusObjectNameNotFound);

  EXPECT_EQ(host.inner.plugin(), nullptr);
  EXPECT_EQ(entry::g_currentFactory.load(), nullptr);
  // The start stopped before the channel client and the handlers.
  EXPECT_THAT(host.inner.http_handlers().Names(), IsEmpty());
  // Gives a stray connection 300 ms to turn up. A null result means that none came.
  EXPECT_EQ(server_.Accept(300ms), nullptr);
  ExpectThreadsBackTo(before);
}

// One row of start inputs and the values expected from them. The capacity grows by 8192 for each
// GiB of cache, which is one unit per 131072 bytes. The depth limit is ten times max_segment cut
// to 16 bits, so 30 gives 300 and 7000 gives 70000 - 65536 = 4464. A max_segment of 0 leaves 100.
struct StartValues {
  uint32_t max_segment;
  uint64_t cache_bytes;
  uint16_t host_value;
  uint16_t depth_limit;
  uint32_t capacity;
};

class StartValuesTest : public PluginLifecycleTest,
                        public ::testing::WithParamInterface<StartValues> {
 protected:
  // The settings are a global of the process, so they go back to their defaults or the next test
  // would start with this row's values. The base teardown runs first, while the row's settings are
  // still in place.
  void TearDown() override {
    PluginLifecycleTest::TearDown();
    entry::g_readAheadSettings = entry::ReadAheadSettings{};
  }
};

TEST_P(StartValuesTest, KeepsTheCapacityAndTheRecordDepth) {
  const StartValues& v = GetParam();
  // Must be set before the start, which turns the settings into the depth limit. The check after
  // the constructor shows that construction alone does not apply them.
  entry::g_readAheadSettings = entry::ReadAheadSettings{v.max_segment ? 3u : 0u, 8, v.max_segment};
  auto* factory = new entry::CDataFactory(&host_, server_.address(), 2, TestOptions());
  EXPECT_EQ(factory->record_depth_limit(), cache::kInitialRecordDepthLimit);
  ASSERT_EQ(entry::StartAndRegister(factory, &host_, v.cache_bytes, v.host_value), kStatusSuccess);
  // Stored only once the start has succeeded. The assertion above leaves the test on failure, when
  // the object is already gone.
  factory_ = factory;
  EXPECT_EQ(factory->record_depth_limit(), v.depth_limit);
  EXPECT_EQ(factory->capacity(), v.capacity);
  EXPECT_EQ(factory->host_value(), v.host_value);
}

INSTANTIATE_TEST_SUITE_P(
    Values, StartValuesTest,
    ::testing::Values(StartValues{0, kOneGiB, 7, 100, 8192},
                      StartValues{30, 2 * kOneGiB, 0xFFFF, 300, 16384},
                      // 70000 kept in 16 bits.
                      StartValues{7000, 40 * kOneGiB, 1, 4464, 40 * 8192},
                      StartValues{32, 64 * kOneGiB, 0, 320, 64 * 8192}));

}  // namespace
}  // namespace tarnwick::test
