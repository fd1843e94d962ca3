// A tarnwick-server for the channel client tests, started from either build.
//
// The Windows build runs under wine, which starts the Linux server by its
// Unix path but neither connects pipes to it nor reaches it with
// TerminateProcess. So the server is always started through `timeout`, on
// a port chosen here, and is known ready when it takes connections; its
// process group is ended by the destructor where the system allows, and by
// the time limit otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tarnwick/socket_address.h"

namespace tarnwick::test {

// The Linux tarnwick-server's path, or empty when this build has none.
std::string DataServerPath();

// A Unix path as this process opens it (under wine, through the drive that
// maps the Unix root).
std::string LocalPathOf(const std::string& unix_path);

// A directory for files the server reads, as a Unix path.
std::string UnixTempDirectory();

class DataServer {
 public:
  DataServer();
  ~DataServer();
  DataServer(const DataServer&) = delete;
  DataServer& operator=(const DataServer&) = delete;

  // Starts the server with `args` after --listen; it ends by itself after
  // `limit_s` seconds at the latest. False, with the reason, when it does
  // not take connections within a few seconds.
  bool Start(const std::vector<std::string>& args, unsigned limit_s, std::string* error);

  uint16_t port() const { return port_; }
  SocketAddress address() const;

 private:
  struct Process;
  std::unique_ptr<Process> process_;
  uint16_t port_ = 0;
};

}  // namespace tarnwick::test
