// A host whose system time the test sets while an NBD read waits for a data
// server that has gone: the Linux host (ClockJumpTest) or the Windows one
// under wine (a subclass).
//
// The host's process tree alone sees the shifted time: it runs with
// libfaketime preloaded, which reads its offset from a file the test
// rewrites and leaves the monotonic clocks (the tick count among them)
// untouched. ExpectExpiryOfRealTime is the case: the read fails after the
// request expiry of real time, neither an hour late nor at once, its logged
// duration is true, and once the server is back reads work and match the
// image.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "host_program/host_program_fixture.h"

namespace tarnwick::test {

struct Jump {
  const char* name;
  int64_t seconds;
};
inline void PrintTo(const Jump& jump, std::ostream* out) { *out << jump.name; }

// An hour back and an hour forward.
std::vector<Jump> HourJumps();

class ClockJumpTest : public HostProgramTest, public ::testing::WithParamInterface<Jump> {
 protected:
  // The Linux host, with the disk's server on a port it can take again.
  void SetUp() override;

  // The settings file at "+0" and the disk's server; shared by both hosts.
  void PrepareDiskAndClock();
  // libfaketime moves the absolute monotonic timers of its process by the
  // jump too (timerfd_settime with TFD_TIMER_ABSTIME, which Asio uses for a
  // timer already due): set an hour back on a clock that reads less than an
  // hour, such a timer lies an hour ahead and the host's timers stop. A real
  // change of the system time does no such thing. So the children of this
  // test get monotonic and boot-time clocks well past the jump, in a time
  // namespace of their own (root); without one, a machine up for less than
  // the jump skips the case. Call before any child starts.
  void KeepClocksPastTheJump();
  // Starts `command` (the host and its arguments) under libfaketime.
  void StartFakedHost(const std::vector<std::string>& command, const HostProcess::Options& options);

  void ExpectExpiryOfRealTime();

  std::string offset_file_;
};

}  // namespace tarnwick::test
