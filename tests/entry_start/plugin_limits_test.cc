// A start that the system refuses a thread: the aging thread, or an I/O
// thread of the channel client. The object is torn down with nothing left
// running and nothing registered. Each case runs in a child process, since
// the limit holds for a whole process.
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "entry/data_factory.h"
#include "entry/plugin_start.h"
#include "entry_start/factory_fixture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/error.h"
#include "support/child_exit.h"
#include "support/eventually.h"
#include "support/process_limits.h"
#include "support/script_server.h"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;

struct LimitCase {
  const char* name;
  int threads_allowed;  // the aging thread comes first, then the I/O threads
};

class PluginLimitsTest : public ::testing::TestWithParam<LimitCase> {
 protected:
  void StartWithTooFewThreads() {
    TestLogger();
    const int before = ThreadBaseline();
    auto* factory = new entry::CDataFactory(&host_, server_.address(), 4, TestOptions());
    Status status = kStatusSuccess;
    {
      auto allowance = ThreadAllowance::Allow(GetParam().threads_allowed);
      if (!allowance) ExitSetUpFailed();
      status = entry::StartAndRegister(factory, &host_, kOneGiB, 1);
    }
    EXPECT_EQ(static_cast<uint32_t>(status),
              static_cast<uint32_t>(platform::StatusFromSystemError(platform::kErrorNotEnoughMemory)));
    EXPECT_EQ(host_.plugin(), nullptr);
    EXPECT_EQ(entry::g_currentFactory.load(), nullptr);
    EXPECT_THAT(host_.plugin_callbacks().Names(), IsEmpty());
    EXPECT_THAT(host_.http_handlers().Names(), IsEmpty());
    EXPECT_EQ(server_.Accept(300ms), nullptr);
    EXPECT_TRUE(Eventually([&] { return ProcessThreads() == before; }, kFactoryWait))
        << "a plug-in thread outlived the teardown";
    ExitWithTestResult();
  }

  host::PluginHost host_{kTestSession};
  ScriptServer server_;
};

TEST_P(PluginLimitsTest, FailsTheStartAndLeavesNothingBehind) {
  if (geteuid() != 0) GTEST_SKIP() << "limiting the threads needs root";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StartWithTooFewThreads(), testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Threads, PluginLimitsTest,
                         ::testing::Values(LimitCase{"NoAgingThread", 0},
                                           LimitCase{"TooFewIoThreads", 2}),
                         [](const ::testing::TestParamInfo<LimitCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace tarnwick::test
