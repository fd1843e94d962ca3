// The host program's test fixture: disk images in a temporary folder, a
// tarnwick-server serving them, and a PC directory with the built
// tarnwick-host, the plug-in library and a Tarnwick.ini that points at the
// server, with the host started from there.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/pc_directory.h"
#include "server/server_harness.h"
#include "host_program/host_process.h"
#include "server/server_harness.h"

namespace tarnwick::test {

struct ImageSpec {
  std::string name;
  size_t size = 0;
  uint32_t app = 1;
  uint64_t seed = 1;
};

// Three disks, none a whole number of 131072-byte blocks: two of
// application 1 and one of application 7.
std::vector<ImageSpec> ThreeDisks();

// The host's arguments for tests: NBD and HTTP on 127.0.0.1 with ports the
// system chooses, and --app for each of `apps`.
std::vector<std::string> HostArgs(const std::vector<uint32_t>& apps);

// Time for a client to read a small disk through a cold cache, generous so
// that only a hang trips it.
inline constexpr std::chrono::seconds kToolTimeout(60);

class HostProgramTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Stops the host, which must end with 0 and "stopped" whatever the test did.
  void TearDown() override;

  // Writes the images and starts the server on `port` (0: any).
  void StartServer(const std::vector<ImageSpec>& images, uint16_t port = 0,
                   const std::vector<std::string>& extra_args = {});
  // A new server on the same port with the same images.
  void RestartServer(const std::vector<std::string>& extra_args = {});
  // Tarnwick.ini for the server started last; `netbar` false leaves the key out.
  void WriteIni(bool netbar = true);
  // Starts the host of the PC directory with --app for each of `apps`, and
  // `extra_args` after them.
  void StartHost(const std::vector<uint32_t>& apps, const std::vector<std::string>& extra_args = {});

  const std::string& Image(const std::string& name) const { return images_.at(name); }
  std::string ImagePath(const std::string& name) const { return image_paths_.at(name); }
  // Every disk's size by name, as the images have them.
  std::map<std::string, uint64_t> ImageSizes() const;
  std::string HostStderr() const;
  // A path in the temporary folder for a client's output.
  std::string OutputPath(const std::string& name) const;

  TempDir dir_;
  PcDirectory pc_;
  std::string host_program_;
  ServerProcess server_;
  HostProcess host_;

 private:
  std::vector<std::string> server_args_;
  std::map<std::string, std::string> images_;
  std::map<std::string, std::string> image_paths_;
};

// A host serving ThreeDisks(): applications 1 and 7, and 9 without disks.
class HostWithDisksTest : public HostProgramTest {
 protected:
  void SetUp() override;
};

// Whole file contents; empty when it cannot be read.
std::string ReadFileBytes(const std::string& path);

// The offset of the first byte where `a` and `b` differ (the shorter length
// when one is a prefix of the other), or npos when they are equal.
size_t FirstDifference(const std::string& a, const std::string& b);

}  // namespace tarnwick::test
