// The Windows tarnwick-host.exe with Tarnwick.dll under wine, its system
// time set an hour back or forth while an NBD read waits for a data server
// that has gone (see clock_jump_fixture.h): wine's system time follows
// libfaketime, its tick count stays true. Skipped when the Windows build
// (TARNWICK_WINDOWS_BUILD) has not made those files.
#include <chrono>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "host_program/clock_jump_fixture.h"
#include "host_program/windows_pc.h"
#include "support/child_process.h"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;

class WindowsClockJumpTest : public ClockJumpTest {
 protected:
  void SetUp() override {
    if (!WindowsBuildPresent()) GTEST_SKIP() << "no Windows build at " TARNWICK_WINDOWS_BUILD;
    const std::string failed = PrepareWindowsPc(pc_);
    ASSERT_TRUE(failed.empty()) << failed;
    PrepareDiskAndClock();
    if (HasFatalFailure()) return;

    HostProcess::Options options;
    options.stderr_path = OutputPath("host.err");
    options.tolerate_other_lines = true;
    options.ready_timeout = 120s;
    std::vector<std::string> command = WineHostCommand(pc_);
    for (const std::string& arg : HostArgs({1})) command.push_back(arg);
    StartFakedHost(command, options);
  }

  // Wine ends the host its own way (its last lines end in CR LF); the host
  // object stops what still runs.
  void TearDown() override { server_.Stop(); }
};

TEST_P(WindowsClockJumpTest, AReadWaitingForAGoneServerFailsAfterTheExpiryOfRealTime) {
  ExpectExpiryOfRealTime();
}

INSTANTIATE_TEST_SUITE_P(SystemTime, WindowsClockJumpTest, ::testing::ValuesIn(HourJumps()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick::test
