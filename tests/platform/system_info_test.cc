/*
 * Checks what the system reports about the running program and its machine. The portable tests
 * test the form and plausibility of the answers. The exact rule for computer names is tested on
 * Linux as root, in a child process that sets its own host names.
 */
#include "platform/system_info.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#ifndef _WIN32
#include <sched.h>
#include <unistd.h>

#include "support/child_exit.h"
#endif

namespace tarnwick::platform {
namespace {

TEST(SystemInfoTest, ExecutablePathNamesThisTest) {
  std::string path = ExecutablePath();
  ASSERT_FALSE(path.empty());
  EXPECT_NE(path.find("platform_system_test"), std::string::npos) << path;
  EXPECT_TRUE(std::filesystem::exists(path)) << path;
}

TEST(SystemInfoTest, ExecutablePathIsCutToTheBuffer) {
  std::string full = ExecutablePath();
  ASSERT_GT(full.size(), 5u);
  // The size counts the terminating zero, so 6 leaves room for 5 characters and size() + 1 is just
  // enough for the whole path.
  EXPECT_EQ(ExecutablePath(6), full.substr(0, 5));
  EXPECT_EQ(ExecutablePath(full.size() + 1), full);
}

TEST(SystemInfoTest, ComputerNameIsTheShortUpperCaseForm) {
  std::string name = ComputerName();
  ASSERT_FALSE(name.empty());
  EXPECT_LE(name.size(), 15u);
  for (char c : name) {
    // islower() is undefined for negative values, which a plain char can hold.
    EXPECT_FALSE(std::islower(static_cast<unsigned char>(c))) << name;
    EXPECT_NE(c, '.') << name;
    EXPECT_NE(c, '\0') << name;
  }
}

#ifndef _WIN32
// Host names are set in a namespace of the test's own, in a child process.
void ExpectComputerNamesOfHostNames() {
  // Without a UTS namespace of its own, sethostname() below would rename the whole machine.
  if (unshare(CLONE_NEWUTS) != 0) test::ExitSetUpFailed();
  const struct {
    const char* host;
    const char* name;
  } cases[] = {
      {"pc07", "PC07"},
      {"seat-12.cafe.lan", "SEAT-12"},
      {"fifteen-letters", "FIFTEEN-LETTERS"},
      {"sixteen-letters2", "SIXTEEN-LETTERS"},
      {"abcdefghijklmnopqrst.example.org", "ABCDEFGHIJKLMNO"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sethostname(c.host, std::strlen(c.host)), 0) << c.host;
    EXPECT_EQ(ComputerName(), c.name) << c.host;
  }
  test::ExitWithTestResult();
}

TEST(SystemInfoTest, ComputerNameIsTheHostNameUpToItsFirstDotAndFifteenLetters) {
  if (geteuid() != 0) GTEST_SKIP() << "setting the host name needs root";
  // This style runs the binary afresh for the child instead of going on from a fork of a process
  // that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ExpectComputerNamesOfHostNames(), testing::ExitedWithCode(0), "");
}
#endif

TEST(SystemInfoTest, TotalPhysicalMemoryIsPlausible) {
  std::optional<uint64_t> total = TotalPhysicalMemory();
  ASSERT_TRUE(total.has_value());
  // The bounds are 256 MiB and 1 PiB. A result in KiB would fail on a 16 GiB machine: 16777216 is
  // below 268435456.
  EXPECT_GE(*total, uint64_t{256} << 20);
  EXPECT_LT(*total, uint64_t{1} << 50);
}

}  // namespace
}  // namespace tarnwick::platform
