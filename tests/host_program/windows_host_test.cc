// The Windows tarnwick-host.exe with Tarnwick.dll, under wine, against the
// Linux tarnwick-server, read from Linux with nbdcopy. Skipped when the
// Windows build (TARNWICK_WINDOWS_BUILD) has not made those files.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "host/pc_directory.h"
#include "server/server_harness.h"
#include "host_program/host_process.h"
#include "host_program/host_program_fixture.h"
#include "support/child_process.h"
#include "support/image_bytes.h"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kWindowsHost[] = TARNWICK_WINDOWS_BUILD "/host/program/tarnwick-host.exe";
constexpr char kWindowsPlugin[] = TARNWICK_WINDOWS_BUILD "/src/Tarnwick.dll";
constexpr char kWinePrefix[] = TARNWICK_WINDOWS_BUILD "/wineprefix";
constexpr size_t kDiskSize = 3 * 131072 + 777;

class WindowsHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kWindowsHost) || !fs::exists(kWindowsPlugin)) {
      GTEST_SKIP() << "no Windows build at " TARNWICK_WINDOWS_BUILD;
    }
    if (!fs::exists(kWinePrefix)) {
      // A new prefix takes a while; every later start is quick.
      std::string out;
      ASSERT_EQ(RunProgram("/bin/sh",
                           {"-c", "WINEDEBUG=-all WINEPREFIX=\"$0\" wineboot --init >/dev/null 2>&1",
                            kWinePrefix},
                           &out, 300s),
                0);
    }
    ASSERT_TRUE(pc_.ok()) << pc_.error();
    ASSERT_TRUE(pc_.CopyIn(kWindowsHost, "tarnwick-host.exe")) << pc_.error();
    ASSERT_TRUE(pc_.CopyIn(kWindowsPlugin, "Tarnwick.dll")) << pc_.error();

    image_ = ImageBytes(31, kDiskSize);
    const std::string path = dir_.WriteFile("delta.img", image_);
    std::string error;
    ASSERT_TRUE(server_.Start(dir_, {"--disk", "delta=" + path + ":1"}, &error)) << error;
    ASSERT_TRUE(pc_.WriteIni({{"local", {{"netbar", "1"}}},
                              {"PluginChannel",
                               {{"SrvAddr", server_.address()},
                                {"ThreadNum", "8"},
                                {"CacheSize", "1"},
                                {"pfa2", "3,1,3"}}}}))
        << pc_.error();
  }

  void TearDown() override { server_.Stop(); }

  TempDir dir_;
  PcDirectory pc_;
  ServerProcess server_;
  std::string image_;
};

TEST_F(WindowsHostTest, ServesADiskThatNbdcopyReadsExactly) {
  HostProcess host;
  HostProcess::Options options;
  options.stderr_path = (dir_.path() / "host.err").string();
  options.tolerate_other_lines = true;
  options.ready_timeout = 120s;
  std::vector<std::string> args = {"WINEDEBUG=-all", std::string("WINEPREFIX=") + kWinePrefix,
                                   "wine", pc_.File("tarnwick-host.exe")};
  for (const std::string& arg : HostArgs({1})) args.push_back(arg);
  std::string error;
  ASSERT_TRUE(host.Start("env", args, options, &error))
      << error << "\nstderr:\n"
      << ReadFileBytes(options.stderr_path);
  ASSERT_NE(host.disk("delta"), nullptr);
  EXPECT_EQ(host.disk("delta")->size, kDiskSize);

  const std::string copy = (dir_.path() / "delta.copy").string();
  std::string out;
  ASSERT_EQ(RunProgram("nbdcopy", {host.NbdUri("delta"), copy}, &out, kToolTimeout), 0) << out;
  EXPECT_EQ(FirstDifference(ReadFileBytes(copy), image_), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::test
