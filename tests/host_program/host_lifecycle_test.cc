// What tarnwick-host prints when it starts, how it ends on SIGTERM (also
// before it is ready), and how it refuses to run when the plug-in declines.
#include <signal.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "host_program/host_program_fixture.h"
#include "host_program/nbd_wire.h"
#include "support/child_process.h"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

using HostStartTest = HostWithDisksTest;

// Checks the disk lines the host printed at its start against the server's own record of the same
// disks, so a wrong size, application, key or URI is reported under the disk's name.
TEST_F(HostStartTest, NamesEveryDiskOfEveryApplication) {
  std::set<std::string> names;
  for (const HostDiskLine& line : host_.disks()) {
    SCOPED_TRACE(line.name);
    names.insert(line.name);
    const DiskLine* served = server_.FindDisk(line.name);
    ASSERT_NE(served, nullptr);
    EXPECT_EQ(line.size, served->size);
    EXPECT_EQ(line.app, served->app);
    EXPECT_EQ(line.key_hex, served->key_hex);
    EXPECT_EQ(line.export_uri, host_.NbdUri(line.name));
  }
  // The set drops repeats, so fewer names than lines means some disk was printed twice; comparing
  // the names alone would not show it.
  EXPECT_EQ(host_.disks().size(), names.size()) << "a disk is named twice";
  EXPECT_EQ(names, (std::set<std::string>{"alpha", "beta", "gamma"}));
}

TEST_F(HostStartTest, SigtermEndsItWithStoppedAndZeroWhileAClientIsConnected) {
  RawClient client;
  ASSERT_TRUE(client.Connect(host_.nbd_port()));
  uint64_t size = 0;
  uint16_t flags = 0;
  std::string error;
  ASSERT_TRUE(nbd::OpenExport(&client, "beta", &size, &flags, &error)) << error;

  int status = -1;
  std::string rest;
  ASSERT_TRUE(host_.Terminate(30s, &status, &rest)) << "the host did not end";
  EXPECT_EQ(status, 0) << HostStderr();
  // Start() has already consumed everything up to the ready line, so what is left must be exactly
  // this.
  EXPECT_EQ(rest, "stopped\n");
  EXPECT_TRUE(client.WaitForClose()) << "the export stayed open";
}

// A data server that takes the list request and does not answer it keeps the
// host from getting ready; a stop request must still end it.
TEST_F(HostProgramTest, SigtermDuringStartUpEndsIt) {
  // The delay is 600000 ms, ten minutes, far beyond the 30 s waits below, so the host cannot get
  // its list and become ready in the meantime.
  StartServer(ThreeDisks(), 0, {"--delay-ms", "600000"});
  WriteIni();
  ChildProcess::Options options;
  options.stderr_path = OutputPath("host.err");
  std::string error;
  // Started directly, not with StartHost(), which would wait for a ready line that does not come.
  // host_ stays unused, so TearDown() has no host to stop here.
  auto child = ChildProcess::Start(host_program_, HostArgs({1}), options, &error);
  ASSERT_NE(child, nullptr) << error;
  // Wait until the server holds the host's list request.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  bool listed = false;
  while (!listed && std::chrono::steady_clock::now() < deadline) {
    // With exceptions off, an empty or broken reply parses to a value that is not an object, and
    // the loop asks again.
    const nlohmann::json stats =
        nlohmann::json::parse(Curl({server_.Url("/api/stats")}), nullptr, false);
    listed = stats.is_object() && stats["requests"].value("list", 0) >= 1;
    if (!listed) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(listed) << "the list request never reached the server";

  kill(child->pid(), SIGTERM);
  int status = -1;
  ASSERT_TRUE(child->Wait(30s, &status)) << "SIGTERM did not end the host during its start";
  std::string out;
  child->ReadAll(&out, 2s);
  EXPECT_EQ(status, 0) << HostStderr();
  // The exact match also rules out a disk, nbd, http or ready line before it.
  EXPECT_EQ(out, "stopped\n");
}

TEST_F(HostProgramTest, WithoutNetbarExitsOneAndSaysWhy) {
  StartServer(ThreeDisks());
  WriteIni(/*netbar=*/false);
  ChildProcess::Options options;
  options.stderr_path = OutputPath("host.err");
  std::string error;
  auto child = ChildProcess::Start(host_program_, HostArgs({1}), options, &error);
  ASSERT_NE(child, nullptr) << error;
  std::string out;
  // Reads the output to its end before waiting for the exit, so a host blocked on a full pipe
  // could not stall the test.
  ASSERT_TRUE(child->ReadAll(&out, 30s));
  int status = -1;
  ASSERT_TRUE(child->Wait(30s, &status));
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "");
  const std::string stderr_text = HostStderr();
  EXPECT_THAT(stderr_text, HasSubstr("0xC0000059"));
  EXPECT_THAT(stderr_text, HasSubstr("netbar"));
}

}  // namespace
}  // namespace tarnwick::test
