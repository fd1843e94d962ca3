// The test host program, copied into a PC directory with a plug-in, starts
// the plug-in found beside it in its own process and reports on its output.
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "host/pc_directory.h"
#include "support/child_process.h"

namespace tarnwick::test {
namespace {

using ::testing::HasSubstr;

// Runs the host program as a child process and checks its exit status together with its printed
// lines. SetUp copies the program and writes the ini file but leaves the plug-in to each test,
// because one of them needs a directory without it. A failed assertion in SetUp keeps the test
// body from running.
class TestHostProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pc_.ok()) << pc_.error();
    ASSERT_TRUE(pc_.InstallHost(BesideExecutable(TEST_HOST_FILE_NAME), &program_)) << pc_.error();
    ASSERT_TRUE(pc_.WriteIni({{"local", {{"netbar", "1"}}}})) << pc_.error();
  }

  int Run(const std::vector<std::string>& args, std::string* out) {
    return RunProgram(program_, args, out);
  }

  PcDirectory pc_;
  std::string program_;
};

TEST_F(TestHostProgramTest, StartsThePluginBesideIt) {
  ASSERT_TRUE(pc_.InstallPlugin(BesideExecutable(TEST_PLUGIN_FILE_NAME))) << pc_.error();
  std::string out;
  EXPECT_EQ(Run({}, &out), 0) << out;
  // The whole output is compared, so an extra line or a changed order fails too.
  EXPECT_EQ(out, "directory " + pc_.path() +
                     "\n"
                     "TarnwickInit 0x00000000\n"
                     "registered 0xFF10 100\n"
                     "http-handler probe\n"
                     "plugin-callback probe\n");
}

TEST_F(TestHostProgramTest, ReportsTheStatusOfARefusedStart) {
  ASSERT_TRUE(pc_.InstallPlugin(BesideExecutable(TEST_PLUGIN_FILE_NAME))) << pc_.error();
  std::string out;
  EXPECT_EQ(Run({"--decline"}, &out), 1) << out;
  EXPECT_THAT(out, HasSubstr("\nTarnwickInit 0xC0000059\n"));
  // The plug-in declines before it registers anything, so the program has no registration to
  // print.
  EXPECT_THAT(out, ::testing::Not(HasSubstr("registered")));
}

TEST_F(TestHostProgramTest, ReportsALibraryThatIsNotThere) {
  std::string out;
  EXPECT_EQ(Run({}, &out), 2) << out;
  EXPECT_THAT(out, HasSubstr("\nload 0x8007007E "));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("TarnwickInit")));
}

TEST_F(TestHostProgramTest, RefusesUnknownOptions) {
  std::string out;
  EXPECT_EQ(Run({"--frobnicate"}, &out), 3);
  // Options are parsed before the first line is printed, and the usage text goes to standard
  // error.
  EXPECT_TRUE(out.empty()) << out;
}

}  // namespace
}  // namespace tarnwick::test
