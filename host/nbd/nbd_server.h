// NbdServer: serves disks read-only over NBD (fixed newstyle handshake,
// simple replies), every NBD read as one IDataProvider::Read call.
//
// The sockets and the reads run on nbd::kIoThreads lanes (IoLanes): a
// connection stays on one lane, whose thread reads its requests, calls Read
// and writes the replies. Read may block for as long as the provider takes;
// a lane whose threads are all inside a read gets a helper thread, at most
// `read_threads` helpers at once, so that a blocked read holds neither
// other connections' replies nor the reading of requests. Each connection
// is an NbdConnection (what a client may do and what it is answered), each
// read an NbdRead (how it becomes a host read). An export's ReadGate, when
// it has one, may hold a read before it reaches the provider (read_gate.h);
// Stop waits for held reads as for the others. A connection's socket gets
// a send buffer of a few MiB, so that a long reply mostly goes out in one
// write.
//
// Start, port and Stop may be called from any thread but the server's own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "host/nbd/nbd_export.h"
#include "host/nbd/outstanding_reads.h"
#include "host/nbd/io_lanes.h"

namespace tarnwick::host {

namespace nbd {
class NbdConnection;
}

class NbdServer {
 public:
  explicit NbdServer(std::vector<NbdExport> exports, unsigned read_threads = 64);
  ~NbdServer();  // stops
  NbdServer(const NbdServer&) = delete;
  NbdServer& operator=(const NbdServer&) = delete;

  // Binds and listens on `endpoint` (port 0: any free port) and starts the
  // threads. False with the reason in `*error` when an export is unfit (no
  // provider, a size other than its descriptor's, a name longer than
  // nbd::kMaxExportName or taken twice), the socket cannot listen, or the
  // server was started (or stopped) before.
  bool Start(const boost::asio::ip::tcp::endpoint& endpoint, std::string* error);

  // The port listened on; 0 before Start.
  uint16_t port() const;

  // Client connections that have not closed yet (in the handshake or
  // reading); 0 before Start and after Stop.
  size_t open_connections() const;

  // Closes the listener and every connection (replies not yet sent are
  // dropped), then returns once every read handed to a provider has been
  // completed and the threads have ended. Waits as long as a provider takes
  // to complete its reads. Once only; later calls return at once.
  void Stop();

 private:
  void Accept();
  void OnAccepted(const boost::system::error_code& error, boost::asio::ip::tcp::socket socket);

  const std::vector<NbdExport> exports_;

  nbd::IoLanes lanes_;
  // Both on one strand of the first lane: accepts, retries and the close at
  // Stop.
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_timer_;
  nbd::OutstandingReads outstanding_;

  mutable std::mutex mutex_;
  bool started_ = false;                                        // guarded by mutex_
  bool stopped_ = false;                                        // guarded by mutex_
  uint16_t port_ = 0;                                           // guarded by mutex_
  std::vector<std::weak_ptr<nbd::NbdConnection>> connections_;  // guarded by mutex_
};

}  // namespace tarnwick::host
