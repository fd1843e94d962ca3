// A running tarnwick-host (natively, or the Windows one under wine) with its
// start-up lines read:
//
//   disk NAME size=BYTES app=ID key=KEYHEX export=nbd://ADDR:PORT/NAME
//   nbd ADDR:PORT
//   http ADDR:PORT
//   ready
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace tarnwick::test {

struct HostDiskLine {
  std::string name;
  uint64_t size = 0;
  uint32_t app = 0;
  std::string key_hex;
  std::string export_uri;
};

class HostProcess {
 public:
  struct Options {
    // Where standard error goes.
    std::string stderr_path;
    // Lines that are none of the above fail the start unless tolerated
    // (wine may print its own). Line ends may be CR LF either way.
    bool tolerate_other_lines = false;
    std::chrono::milliseconds ready_timeout = std::chrono::seconds(30);
    // The address the host listens on: its nbd and http lines and the URIs
    // below carry it.
    std::string address = "127.0.0.1";
  };

  // Starts `program` with `args` and reads up to "ready". False, with the
  // lines read and the reason in `*error`, when it does not come.
  bool Start(const std::string& program, const std::vector<std::string>& args,
             const Options& options, std::string* error);

  // SIGTERM; true when the process ended within `timeout`, with its exit
  // status in `*status` and what it printed after "ready" in `*rest_of_output`.
  bool Terminate(std::chrono::milliseconds timeout, int* status, std::string* rest_of_output);

  ChildProcess& child() { return *child_; }
  bool running() const { return child_ != nullptr; }
  uint16_t nbd_port() const { return nbd_port_; }
  uint16_t http_port() const { return http_port_; }
  const std::vector<HostDiskLine>& disks() const { return disks_; }
  const HostDiskLine* disk(const std::string& name) const;
  // nbd://ADDRESS:PORT/NAME and http://ADDRESS:PORT/TARGET.
  std::string NbdUri(const std::string& name) const;
  std::string HttpUrl(const std::string& target) const;

 private:
  std::unique_ptr<ChildProcess> child_;
  uint16_t nbd_port_ = 0;
  uint16_t http_port_ = 0;
  std::string address_ = "127.0.0.1";
  std::vector<HostDiskLine> disks_;
};

}  // namespace tarnwick::test
