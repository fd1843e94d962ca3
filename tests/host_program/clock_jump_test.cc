// The Linux host's system time set an hour back or forth while an NBD read
// waits for a data server that has gone (see clock_jump_fixture.h).
#include "gtest/gtest.h"
#include "host_program/clock_jump_fixture.h"

namespace tarnwick::test {
namespace {

TEST_P(ClockJumpTest, AReadWaitingForAGoneServerFailsAfterTheExpiryOfRealTime) {
  ExpectExpiryOfRealTime();
}

INSTANTIATE_TEST_SUITE_P(SystemTime, ClockJumpTest, ::testing::ValuesIn(HourJumps()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick::test
