// BenchServer: a tarnwick-server on 127.0.0.1 serving the benchmark's
// images.
//
// It listens on a port of its own choosing, which it prints before it takes
// connections, so there is no race for a free port. It ends when this object
// closes its standard input, or is ended by the destructor after a few
// seconds; a benchmark that dies takes the server with it the same way.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tarnwick/socket_address.h"

namespace tarnwick::bench {

struct ServedDisk {
  std::string name;
  std::string path;
  uint32_t app = 1;
};

// 127.0.0.1 and `port`, as the plug-in takes a server address.
SocketAddress LoopbackAddress(uint16_t port);

// The server's data requests so far, by why the client sent them.
struct DataRequestCounts {
  int64_t all = 0;
  int64_t demand = 0;
  int64_t demand_class_254 = 0;
  int64_t read_ahead = 0;
  int64_t other = 0;
};

class BenchServer {
 public:
  BenchServer();
  ~BenchServer();
  BenchServer(const BenchServer&) = delete;
  BenchServer& operator=(const BenchServer&) = delete;

  // Starts `program` serving `disks`; false, with the reason, when it does
  // not report its port within a few seconds.
  bool Start(const std::string& program, const std::vector<ServedDisk>& disks, std::string* error);

  // Data requests the server has answered so far (its statistics), or -1
  // when it does not say within a few seconds.
  int64_t DataRequests() const;
  // The same with their origins; false when the server does not say them
  // within a few seconds.
  bool DataRequestsByOrigin(DataRequestCounts* counts) const;

  uint16_t port() const { return port_; }
  SocketAddress address() const { return LoopbackAddress(port_); }

 private:
  struct Process;
  std::unique_ptr<Process> process_;
  uint16_t port_ = 0;
};

}  // namespace tarnwick::bench
