#include "host_program/clock_jump_fixture.h"

#include <fcntl.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "channel/channel_options.h"
#include "log/messages.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/script_server.h"

namespace tarnwick::test {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Less than one block: one NBD read, one fetch, no read-ahead.
constexpr size_t kDiskSize = 131072 - 4321;
// The read has been waiting this long when the clock is set.
constexpr auto kWaitBeforeJump = 2s;
// A failed read must have waited the expiry and be answered within this.
constexpr auto kFailLimit = 60s;
// Time for the host's log to show the shifted clock (it logs a failed
// connect every few seconds).
constexpr auto kShiftSeen = 15s;
constexpr auto kReconnectLimit = 60s;

const auto kExpiry = std::chrono::milliseconds(channel::ChannelOptions().request_expiry_ms);
// How far past a jump the children's monotonic clocks must read, and how
// far ahead a time namespace sets them.
constexpr int64_t kClockMargin = 600;
constexpr int64_t kClockLead = 2 * 3600;

// Gives the children started from now on monotonic and boot-time clocks
// `seconds` ahead of this process's. False where time namespaces cannot be
// made (not root, an old kernel).
bool AdvanceChildrenClocks(int64_t seconds) {
  if (unshare(CLONE_NEWTIME) != 0) return false;
  const std::string offsets = "monotonic " + std::to_string(seconds) + " 0\nboottime " +
                              std::to_string(seconds) + " 0\n";
  const int fd = open("/proc/self/timens_offsets", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written =
      write(fd, offsets.data(), offsets.size()) == static_cast<ssize_t>(offsets.size());
  close(fd);
  return written;
}

// Seconds on the monotonic clock, as a child started now would read it.
int64_t MonotonicSeconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec);
}

// The settings that shift the system time of a process (and its children)
// by the offset in `offset_file`, read again at most once a second.
std::vector<std::string> FaketimeEnvironment(const std::string& offset_file) {
  // A sanitized host wants its runtime first; libfaketime comes first here.
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string asan_options = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
  asan_options += "verify_asan_link_order=0";
  return {"LD_PRELOAD=" TARNWICK_LIBFAKETIME, "FAKETIME_TIMESTAMP_FILE=" + offset_file,
          "FAKETIME_CACHE_DURATION=1", "FAKETIME_DONT_FAKE_MONOTONIC=1",
          "ASAN_OPTIONS=" + asan_options};
}

bool WriteOffset(const std::string& path, const std::string& offset) {
  const std::string temporary = path + ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << offset << "\n";
    if (!out) return false;
  }
  // Whole or not at all: the host may read the file at any moment.
  std::error_code error;
  fs::rename(temporary, path, error);
  return !error;
}

// Every line of every log file the plug-in of `pc` has written.
std::vector<std::string> LogLines(const std::string& pc) {
  std::vector<std::string> lines;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(fs::path(pc) / "log" / "TarnwickChannel", error)) {
    const std::string text = ReadFileBytes(entry.path().string());
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
      lines.push_back(text.substr(start, end - start));
    }
  }
  return lines;
}

// Seconds since midnight of a line's "HH:MM:SS" head; -1 when it has none.
int SecondOfDay(const std::string& line) {
  unsigned hour = 0, minute = 0, second = 0;
  if (line.size() < 8 || std::sscanf(line.c_str(), "%2u:%2u:%2u", &hour, &minute, &second) != 3) {
    return -1;
  }
  return static_cast<int>(hour * 3600 + minute * 60 + second);
}

// Whether a log line is stamped with the local time the system time shifted
// by `jump_seconds` gives now (give or take a few seconds). Lines stamped
// before the jump are an hour away from it.
bool LogShowsShiftedClock(const std::string& pc, int64_t jump_seconds) {
  const time_t shifted = time(nullptr) + static_cast<time_t>(jump_seconds);
  tm local;
  localtime_r(&shifted, &local);
  const int expected = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  for (const std::string& line : LogLines(pc)) {
    const int at = SecondOfDay(line);
    if (at < 0) continue;
    int distance = std::abs(at - expected);
    distance = std::min(distance, 86400 - distance);
    if (distance <= 5) return true;
  }
  return false;
}

// The elapsed figures ("time:N") of the failed data reply lines.
std::vector<unsigned long> FailedDataReplyTimes(const std::string& pc) {
  const std::string format = log::msg::kReplyDataError;
  const std::string head = format.substr(0, format.find('%'));
  std::vector<unsigned long> times;
  for (const std::string& line : LogLines(pc)) {
    const size_t at = line.find(head);
    if (at == std::string::npos) continue;
    const size_t time_at = line.find(",time:", at);
    if (time_at == std::string::npos) continue;
    times.push_back(std::strtoul(line.c_str() + time_at + 6, nullptr, 10));
  }
  return times;
}

}  // namespace

std::vector<Jump> HourJumps() { return {{"HourBack", -3600}, {"HourForward", 3600}}; }

void ClockJumpTest::SetUp() {
  HostProgramTest::SetUp();
  if (HasFatalFailure()) return;
  KeepClocksPastTheJump();
  if (IsSkipped()) return;
  PrepareDiskAndClock();
  if (HasFatalFailure()) return;
  HostProcess::Options options;
  options.stderr_path = OutputPath("host.err");
  std::vector<std::string> command = {host_program_};
  for (const std::string& arg : HostArgs({1})) command.push_back(arg);
  StartFakedHost(command, options);
}

void ClockJumpTest::KeepClocksPastTheJump() {
  const int64_t needed = std::abs(GetParam().seconds) + kClockMargin;
  if (MonotonicSeconds() >= needed) return;
  if (!AdvanceChildrenClocks(kClockLead)) {
    GTEST_SKIP() << "the monotonic clock reads " << MonotonicSeconds() << " s, under the "
                 << needed << " s this case needs under libfaketime, and no time namespace "
                 << "could move it ahead (root)";
  }
}

void ClockJumpTest::PrepareDiskAndClock() {
  ASSERT_TRUE(fs::exists(TARNWICK_LIBFAKETIME))
      << "libfaketime (" TARNWICK_LIBFAKETIME ") is missing: scripts/setup.sh installs it";
  offset_file_ = OutputPath("faketime.rc");
  ASSERT_TRUE(WriteOffset(offset_file_, "+0"));
  // The server comes back on its port: the PC's SrvAddr is fixed.
  StartServer({{"solo", kDiskSize, 1, 51}}, ClosedLoopbackPort());
  if (HasFatalFailure()) return;
  WriteIni();
}

void ClockJumpTest::StartFakedHost(const std::vector<std::string>& command,
                                   const HostProcess::Options& options) {
  std::vector<std::string> args = FaketimeEnvironment(offset_file_);
  args.insert(args.end(), command.begin(), command.end());
  std::string error;
  ASSERT_TRUE(host_.Start("env", args, options, &error))
      << error << "\nstderr:\n" << ReadFileBytes(options.stderr_path);
}

void ClockJumpTest::ExpectExpiryOfRealTime() {
  const Jump& jump = GetParam();
  server_.Kill();

  // Nothing of the disk is cached: the read waits for the server.
  std::string error;
  auto copy = ChildProcess::Start("nbdcopy", {host_.NbdUri("solo"), OutputPath("lost.copy")},
                                  &error);
  ASSERT_NE(copy, nullptr) << error;
  const auto started = Clock::now();
  std::this_thread::sleep_for(kWaitBeforeJump);
  ASSERT_FALSE(copy->Wait(0ms, nullptr)) << "the read ended before the clock was set";

  const std::string seconds = std::to_string(std::abs(jump.seconds));
  const std::string offset = (jump.seconds < 0 ? "-" : "+") + seconds;
  ASSERT_TRUE(WriteOffset(offset_file_, offset));
  EXPECT_TRUE(Eventually([&] { return LogShowsShiftedClock(pc_.path(), jump.seconds); },
                         kShiftSeen))
      << "the host's log never showed the system time set " << offset << " s";

  int status = -1;
  const bool ended = copy->Wait(
      std::chrono::duration_cast<std::chrono::milliseconds>(started + kFailLimit - Clock::now()),
      &status);
  const auto waited = Clock::now() - started;
  ASSERT_TRUE(ended) << "the read was not answered within " << kFailLimit.count() << " s";
  EXPECT_NE(status, 0) << "the read succeeded without a server";
  EXPECT_GE(waited, kExpiry) << "the read failed after "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
                             << " ms";

  // The failure's line gives the time it really took.
  std::vector<unsigned long> times;
  ASSERT_TRUE(Eventually([&] { return !(times = FailedDataReplyTimes(pc_.path())).empty(); }))
      << "no failed data reply was logged";
  for (const unsigned long ms : times) {
    EXPECT_GE(ms, static_cast<unsigned long>(kExpiry.count()));
    EXPECT_LE(ms, static_cast<unsigned long>(
                      std::chrono::duration_cast<std::chrono::milliseconds>(kFailLimit).count()));
  }

  RestartServer();
  if (HasFatalFailure()) return;
  // The channel reconnects on its own schedule: try until a copy succeeds.
  const std::string file = OutputPath("solo.copy");
  const auto deadline = Clock::now() + kReconnectLimit;
  int copied = -1;
  std::string out;
  while (Clock::now() < deadline) {
    out.clear();
    copied = RunProgram("nbdcopy", {host_.NbdUri("solo"), file}, &out, kToolTimeout);
    if (copied == 0) break;
    std::this_thread::sleep_for(1s);
  }
  ASSERT_EQ(copied, 0) << "no read succeeded after the server came back: " << out;
  const std::string bytes = ReadFileBytes(file);
  EXPECT_EQ(bytes.size(), kDiskSize);
  EXPECT_EQ(FirstDifference(bytes, Image("solo")), std::string::npos);
}

}  // namespace tarnwick::test
