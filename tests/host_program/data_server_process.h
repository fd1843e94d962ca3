// A tarnwick-server for the host program's tests, on a port the test may
// choose: a PC's Tarnwick.ini names the server's address once, so a test
// that kills the server and starts a new one must bind the same port again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/server_harness.h"
#include "support/child_process.h"

namespace tarnwick::test {

class DataServerProcess {
 public:
  // Starts the server on 127.0.0.1:`port` (0: any free port) with `args`
  // and reads its start-up lines. Standard error goes to a file in `dir`.
  // A port that is still taken (the previous server's socket closing) gets
  // a few more tries within a few seconds.
  bool Start(const TempDir& dir, uint16_t port, const std::vector<std::string>& args,
             std::string* error);

  // Ends the server at once (SIGKILL) and reaps it.
  void Kill();
  // Stops it (SIGTERM) and returns its exit status; -1 when none runs.
  int Stop();

  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::vector<DiskLine>& disks() const { return disks_; }
  const DiskLine* disk(const std::string& name) const;
  std::string Stderr() const;
  // A target of the server's own HTTP API, as a URL.
  std::string Url(const std::string& target) const;

 private:
  bool StartOnce(uint16_t port, const std::vector<std::string>& args, std::string* error);

  std::unique_ptr<ChildProcess> child_;
  std::string stderr_path_;
  uint16_t port_ = 0;
  std::vector<DiskLine> disks_;
};

}  // namespace tarnwick::test
