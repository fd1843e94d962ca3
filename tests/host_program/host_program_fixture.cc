/*
 * Builds the setting of a host test step by step: a PC directory with the program and plug-in,
 * generated images, a server that offers them, an ini file and finally the host. The order
 * matters, because the ini takes its address from the started server and the host needs both. The
 * generated bytes stay in memory by name, so tests can compare what a client read with what was
 * served. Teardown goes the other way, host first, then server.
 */
#include "host_program/host_program_fixture.h"

#include <fstream>
#include <sstream>

#include "support/image_bytes.h"

namespace tarnwick::test {

namespace {

constexpr size_t kBlock = 131072;

}  // namespace

// The sizes come to 667705, 265728 and 100001 bytes. beta is a multiple of 512, the other two are
// not, and gamma is smaller than one block.
std::vector<ImageSpec> ThreeDisks() {
  return {{"alpha", 5 * kBlock + 12345, 1, 11},
          {"beta", 2 * kBlock + 7 * 512, 1, 12},
          {"gamma", 100001, 7, 13}};
}

void HostProgramTest::SetUp() {
  ASSERT_TRUE(pc_.ok()) << pc_.error();
  ASSERT_TRUE(pc_.InstallHost(TARNWICK_HOST_PATH, &host_program_)) << pc_.error();
  ASSERT_TRUE(pc_.InstallPlugin(TARNWICK_PLUGIN_PATH)) << pc_.error();
}

void HostProgramTest::TearDown() {
  // A zero timeout only polls, so a host that the test has already ended is not signalled again.
  if (host_.running() && !host_.child().Wait(std::chrono::milliseconds(0), nullptr)) {
    int status = -1;
    std::string rest;
    EXPECT_TRUE(host_.Terminate(std::chrono::seconds(30), &status, &rest))
        << "the host did not end on SIGTERM";
    EXPECT_EQ(status, 0) << HostStderr();
    EXPECT_EQ(rest, "stopped\n");
  }
  // Tests that start the child themselves write to the same host.err, so their runs are covered
  // too; a missing file reads as empty and passes.
  EXPECT_EQ(HostStderr().find("Sanitizer"), std::string::npos) << HostStderr();
  server_.Stop();
}

void HostProgramTest::StartServer(const std::vector<ImageSpec>& images, uint16_t port,
                                  const std::vector<std::string>& extra_args) {
  server_args_.clear();
  for (const ImageSpec& image : images) {
    images_[image.name] = ImageBytes(image.seed, image.size);
    image_paths_[image.name] = dir_.WriteFile(image.name + ".img", images_[image.name]);
    server_args_.push_back("--disk");
    server_args_.push_back(image.name + "=" + image_paths_[image.name] + ":" +
                           std::to_string(image.app));
  }
  server_args_.push_back("--threads");
  server_args_.push_back("4");
  // server_args_ keeps only the disks and the thread count, so RestartServer() can repeat them
  // without the extra arguments of this start.
  std::vector<std::string> args = server_args_;
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::string error;
  ASSERT_TRUE(server_.Start(dir_, args, &error, port)) << error;
  ASSERT_EQ(server_.disks().size(), images.size());
}

void HostProgramTest::RestartServer(const std::vector<std::string>& extra_args) {
  // Taken before Start() and asked for again, so that an ini file already written keeps naming the
  // right server.
  const uint16_t port = server_.port();
  std::vector<std::string> args = server_args_;
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::string error;
  ASSERT_TRUE(server_.Start(dir_, args, &error, port)) << error;
  ASSERT_EQ(server_.port(), port);
}

void HostProgramTest::WriteIni(bool netbar) {
  IniSections ini = {{"PluginChannel",
                      {{"SrvAddr", server_.address()},
                       {"ThreadNum", "8"},
                       {"CacheSize", "1"},
                       {"pfa2", "3,1,3"}}}};
  // Without it the whole local section is absent, not just the key.
  if (netbar) ini["local"]["netbar"] = "1";
  ASSERT_TRUE(pc_.WriteIni(ini)) << pc_.error();
}

std::vector<std::string> HostArgs(const std::vector<uint32_t>& apps) {
  std::vector<std::string> args = {"--nbd", "127.0.0.1:0", "--http", "127.0.0.1:0"};
  for (uint32_t app : apps) {
    args.push_back("--app");
    args.push_back(std::to_string(app));
  }
  return args;
}

void HostProgramTest::StartHost(const std::vector<uint32_t>& apps,
                                const std::vector<std::string>& extra_args) {
  HostProcess::Options options;
  options.stderr_path = (dir_.path() / "host.err").string();
  std::vector<std::string> args = HostArgs(apps);
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::string error;
  ASSERT_TRUE(host_.Start(host_program_, args, options, &error))
      << error << "\nstderr:\n"
      << HostStderr();
}

std::map<std::string, uint64_t> HostProgramTest::ImageSizes() const {
  std::map<std::string, uint64_t> sizes;
  for (const auto& [name, bytes] : images_) sizes[name] = bytes.size();
  return sizes;
}

std::string HostProgramTest::HostStderr() const {
  return ReadFileBytes((dir_.path() / "host.err").string());
}

std::string HostProgramTest::OutputPath(const std::string& name) const {
  return (dir_.path() / name).string();
}

void HostWithDisksTest::SetUp() {
  HostProgramTest::SetUp();
  // A failed ASSERT in a helper returns only from that helper, so each step has to be checked
  // before the next.
  if (HasFatalFailure()) return;
  StartServer(ThreeDisks());
  if (HasFatalFailure()) return;
  WriteIni();
  if (HasFatalFailure()) return;
  // Application 9 has no disks: it adds none and stops nothing.
  StartHost({1, 7, 9});
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

size_t FirstDifference(const std::string& a, const std::string& b) {
  // Only the common length is scanned: "abc" and "abd" give 2, and so do "ab" and "abc".
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    if (a[i] != b[i]) return i;
  }
  return a.size() == b.size() ? std::string::npos : common;
}

}  // namespace tarnwick::test
