// The data server going away in the middle of a copy, and coming back on the
// same address: the copy fails (never with wrong bytes), and once the server
// is back the plug-in's channel reconnects and reads work again.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "host_program/host_program_fixture.h"
#include "support/child_process.h"
#include "support/script_server.h"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kMiB = 1 << 20;
// Big enough, with the server's delay on every reply, that the copy (and the
// plug-in's read-ahead) is far from the end when the server dies: the whole
// copy takes seconds, the kill comes after its first megabyte.
constexpr size_t kBigSize = 64 * kMiB + 4321;
constexpr char kDelayMs[] = "40";
constexpr size_t kKillAfter = kMiB;
// Reads in flight when the server dies must fail within the plug-in's
// request expiry; this only catches a hang.
constexpr auto kFailLimit = 120s;
constexpr auto kReconnectLimit = 120s;
constexpr int kReconnectAttempts = 60;

// Appends the child's output to `*out` until it holds `n` bytes; false when
// that does not happen within `timeout` or the output ends first.
bool ReadAtLeast(ChildProcess* child, size_t n, std::chrono::milliseconds timeout,
                 std::string* out) {
  const auto deadline = Clock::now() + timeout;
  std::string piece;
  while (out->size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !child->ReadLine(&piece, left)) return false;
    *out += piece;
    *out += '\n';
  }
  return true;
}

class ServerRestartTest : public HostProgramTest {
 protected:
  void SetUp() override {
    HostProgramTest::SetUp();
    if (HasFatalFailure()) return;
    // The PC's SrvAddr is fixed, so the server gets a port it can take again.
    StartServer({{"big", kBigSize, 1, 21}}, ClosedLoopbackPort(), {"--delay-ms", kDelayMs});
    if (HasFatalFailure()) return;
    WriteIni();
    if (HasFatalFailure()) return;
    StartHost({1});
  }
};

TEST_F(ServerRestartTest, ACopyFailsWhenTheServerDiesAndReadsWorkOnceItIsBack) {
  std::string error;
  auto copy = ChildProcess::Start("nbdcopy", {host_.NbdUri("big"), "-"}, &error);
  ASSERT_NE(copy, nullptr) << error;
  std::string copied;
  ASSERT_TRUE(ReadAtLeast(copy.get(), kKillAfter, kToolTimeout, &copied))
      << "only " << copied.size() << " bytes arrived";
  server_.Kill();

  std::string rest;
  ASSERT_TRUE(copy->ReadAll(&rest, kFailLimit)) << "nbdcopy hangs after the server died";
  copied += rest;
  int status = -1;
  ASSERT_TRUE(copy->Wait(10s, &status));
  EXPECT_NE(status, 0) << "the copy succeeded although the server died during it ("
                       << copied.size() << " bytes)";
  // What did arrive is the image's beginning, byte for byte.
  EXPECT_LT(copied.size(), kBigSize);
  const size_t differs = FirstDifference(copied, Image("big"));
  EXPECT_TRUE(differs == copied.size() || differs == std::string::npos)
      << "wrong byte at " << differs << " of " << copied.size();

  RestartServer();
  if (HasFatalFailure()) return;
  // The channel reconnects on its own schedule: try until a copy succeeds.
  const std::string file = OutputPath("big.copy");
  const auto deadline = Clock::now() + kReconnectLimit;
  int copied_status = -1;
  std::string out;
  for (int attempt = 0; attempt < kReconnectAttempts && Clock::now() < deadline; ++attempt) {
    out.clear();
    copied_status = RunProgram("nbdcopy", {host_.NbdUri("big"), file}, &out, kToolTimeout);
    if (copied_status == 0) break;
    std::this_thread::sleep_for(1s);
  }
  ASSERT_EQ(copied_status, 0) << "no read succeeded after the server came back: " << out;
  const std::string bytes = ReadFileBytes(file);
  EXPECT_EQ(bytes.size(), kBigSize);
  EXPECT_EQ(FirstDifference(bytes, Image("big")), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::test
