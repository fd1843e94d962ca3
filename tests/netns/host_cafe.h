// HostCafeTest: a café of real programs, each PC on its own address.
//
// tarnwick-server runs in the café's host "srv" and serves disk images from
// a temporary folder; PCs "pc1" to "pcK" are PC directories (the built
// tarnwick-host, the plug-in and a Tarnwick.ini that names the server's
// address across the bridge) whose hosts run in their own namespaces and
// listen on their own addresses: NBD on kNbdPort, HTTP on kHttpPort, and the
// plug-in's UDP socket on port 48715 of every address there.
//
// TearDown stops every host that still runs, which must end with 0 and
// "stopped", then the server, which must end cleanly; no sanitizer may have
// spoken on any of their standard errors. The café goes last.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/pc_directory.h"
#include "host_program/host_process.h"
#include "host_program/host_program_fixture.h"
#include "server/server_harness.h"
#include "support/netns.h"

namespace tarnwick::test {

class HostCafeTest : public ::testing::Test {
 protected:
  static constexpr uint16_t kNbdPort = 10809;
  static constexpr uint16_t kHttpPort = 8715;
  static constexpr char kServerHost[] = "srv";

  struct Pc {
    size_t host = 0;  // its host in cafe()
    PcDirectory dir;
    std::string program;  // the installed tarnwick-host
    std::string stderr_path;
    std::vector<std::string> host_args;  // StartHost adds them to its own
    HostProcess process;
  };

  void TearDown() override;

  // All of the below in order: a café of `pcs` PCs, the server with
  // `images`, and every PC's host with --app for each of `apps`.
  void StartCafe(const std::vector<ImageSpec>& images, size_t pcs,
                 const std::vector<uint32_t>& apps = {1});
  // The namespaces: "srv" and "pc1" to "pc`pcs`".
  void MakeCafe(size_t pcs);
  // Writes the images and starts the server in "srv", with `server_args_`
  // after the fixture's own.
  void StartServer(const std::vector<ImageSpec>& images);
  // PC `number` (from 1): its directory with the host, the plug-in and a
  // Tarnwick.ini for the server (with `extra` keys added or replaced).
  void PreparePc(size_t number, const IniSections& extra = {});
  // Starts PC `number`'s host in its namespace, with `extra` after the
  // fixture's own arguments.
  void StartHost(size_t number, const std::vector<uint32_t>& apps,
                 const std::vector<std::string>& extra = {});
  // Standard output of `program` run to its end in café host `host`; fails
  // the test when it does not exit with 0.
  std::string RunIn(size_t host, const std::string& program, const std::vector<std::string>& args,
                    std::chrono::milliseconds timeout = kToolTimeout);

  NetnsCafe& cafe() { return *cafe_; }
  size_t pc_count() const { return pcs_.size(); }
  // PC `number`, from 1 ("pc1") to pc_count().
  Pc& pc(size_t number) { return *pcs_.at(number - 1); }
  const std::string& PcAddress(size_t number) const;
  size_t server_host() const;
  const std::string& Image(const std::string& name) const { return images_.at(name); }
  // A path in the temporary folder for a client's output.
  std::string OutputPath(const std::string& name) const;
  std::string PcStderr(size_t number) const;

  // Destroyed in reverse: the PCs' hosts and the server before the café,
  // the café before the folder its programs may still write into.
  TempDir dir_;
  std::unique_ptr<NetnsCafe> cafe_;
  // Set by a test before StartServer (--no-digests: a server that cannot
  // vouch for pushed blocks).
  std::vector<std::string> server_args_;
  ServerProcess server_;
  std::vector<std::unique_ptr<Pc>> pcs_;

 private:
  std::map<std::string, std::string> images_;
};

}  // namespace tarnwick::test
