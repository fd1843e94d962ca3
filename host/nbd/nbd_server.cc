#include "host/nbd/nbd_server.h"

#include <chrono>
#include <set>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "host/nbd/nbd_connection.h"
#include "host/nbd/nbd_limits.h"
#include "platform/socket_options.h"

namespace tarnwick::host {

namespace {

using boost::asio::ip::tcp;

// After a failed accept (out of descriptors, say) the next one waits this
// long instead of failing in a busy loop.
constexpr std::chrono::milliseconds kAcceptRetry(100);
// A connection's send buffer. Grown by the kernel on its own, a loopback
// socket stayed near 100 KiB, so a 1 MiB reply went out in a dozen or more
// writes, each after a wait for room: the reply's writer gave it to the
// strand after the first. With room for a few such replies the thread that
// completes a read mostly writes its whole reply at once. Linux doubles the
// value and caps it at net.core.wmem_max.
constexpr int kSendBufferBytes = 4 * 1024 * 1024;
bool CheckExports(const std::vector<NbdExport>& exports, std::string* error) {
  std::set<std::string> names;
  for (const NbdExport& e : exports) {
    if (e.name.size() > nbd::kMaxExportName) {
      *error = "export name '" + e.name.substr(0, 64) + "...' is too long";
    } else if (!names.insert(e.name).second) {
      *error = "export name '" + e.name + "' is taken twice";
    } else if (e.provider == nullptr) {
      *error = "export '" + e.name + "' has no provider";
    } else if (e.size != e.descriptor.disk_size) {
      *error = "export '" + e.name + "' has a size other than its disk's";
    } else {
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

NbdServer::NbdServer(std::vector<NbdExport> exports, unsigned read_threads)
    : exports_(std::move(exports)),
      lanes_(nbd::kIoThreads, read_threads),
      acceptor_(boost::asio::make_strand(lanes_.lane(0))),
      retry_timer_(acceptor_.get_executor()) {}

NbdServer::~NbdServer() { Stop(); }

bool NbdServer::Start(const tcp::endpoint& endpoint, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_ || stopped_) {
    *error = "the server was started or stopped before";
    return false;
  }
  if (!CheckExports(exports_, error)) return false;
  boost::system::error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  // A restarted host finds its port free while old connections linger.
  if (!ec) {
    if (const int code = platform::AllowListenerRestart(acceptor_.native_handle())) {
      ec.assign(code, boost::system::system_category());
    }
  }
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(tcp::socket::max_listen_connections, ec);
  tcp::endpoint local;
  if (!ec) local = acceptor_.local_endpoint(ec);
  if (ec) {
    *error = ec.message();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    return false;
  }
  port_ = local.port();
  started_ = true;
  lanes_.Start();
  boost::asio::post(acceptor_.get_executor(), [this] { Accept(); });
  return true;
}

uint16_t NbdServer::port() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return port_;
}

size_t NbdServer::open_connections() const {
  std::vector<std::shared_ptr<nbd::NbdConnection>> alive;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    alive.reserve(connections_.size());
    for (const auto& weak : connections_) {
      if (auto connection = weak.lock()) alive.push_back(std::move(connection));
    }
  }
  // Counted, and let go, outside the lock: the last owner may be this call.
  size_t open = 0;
  for (const auto& connection : alive) open += connection->closed() ? 0 : 1;
  return open;
}

void NbdServer::Stop() {
  std::vector<std::weak_ptr<nbd::NbdConnection>> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool running = started_ && !stopped_;
    stopped_ = true;
    if (!running) return;
    connections.swap(connections_);
  }
  boost::asio::post(acceptor_.get_executor(), [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    retry_timer_.cancel();
  });
  for (auto& weak : connections) {
    if (auto connection = weak.lock()) connection->Close();
  }
  // Reads still queued end without a provider call (their connections are
  // closed); those in a provider end with its completion.
  outstanding_.WaitIdle();
  // With every socket closed and no read left, the lanes run out of work.
  lanes_.Stop();
}

void NbdServer::Accept() {
  acceptor_.async_accept(boost::asio::make_strand(lanes_.Next()),
                         [this](const boost::system::error_code& error, tcp::socket socket) {
                           OnAccepted(error, std::move(socket));
                         });
}

void NbdServer::OnAccepted(const boost::system::error_code& error, tcp::socket socket) {
  if (error == boost::asio::error::operation_aborted || !acceptor_.is_open()) return;
  if (error) {
    retry_timer_.expires_after(kAcceptRetry);
    retry_timer_.async_wait([this](const boost::system::error_code& ec) {
      if (!ec && acceptor_.is_open()) Accept();
    });
    return;
  }
  boost::system::error_code ignored;
  // Replies are written whole; waiting to fill segments only delays them.
  socket.set_option(tcp::no_delay(true), ignored);
  // A smaller buffer only costs speed: a failure is ignored.
  socket.set_option(tcp::socket::send_buffer_size(kSendBufferBytes), ignored);
  auto connection =
      std::make_shared<nbd::NbdConnection>(std::move(socket), &exports_, &outstanding_,
                                           nbd::kHandshakeLimit, &lanes_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;  // the socket closes with the connection
    // Forget connections that have ended, so the list stays as long as the
    // number of clients.
    std::erase_if(connections_, [](const auto& weak) { return weak.expired(); });
    connections_.push_back(connection);
  }
  connection->Start();
  Accept();
}

}  // namespace tarnwick::host
