#include "server/listener.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>

#include "server/connection.h"
#include "server/server_log.h"
#include "server/server_stats.h"

namespace tarnwick::server {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

std::string FormatEndpoint(const tcp::endpoint& endpoint) {
  const std::string address = endpoint.address().to_string();
  const std::string port = std::to_string(endpoint.port());
  return endpoint.address().is_v6() ? "[" + address + "]:" + port : address + ":" + port;
}

std::string PcAddressText(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

Listener::Listener(IoContextPool& contexts, ServerContext& context)
    : contexts_(contexts),
      context_(context),
      acceptor_(contexts.first()),
      retry_timer_(contexts.first()) {}

bool Listener::Open(const tcp::endpoint& endpoint, std::string* error) {
  error_code ec;
  const char* step = "open";
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) {
    step = "bind";
    // Has to come before bind to have an effect; on POSIX systems it lets a restarted server bind
    // while old connections linger in TIME_WAIT.
    acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
  }
  if (!ec) {
    step = "listen";
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    *error = "cannot " + std::string(step) + " " + FormatEndpoint(endpoint) + ": " + ec.message();
    return false;
  }
  return true;
}

tcp::endpoint Listener::local_endpoint() const {
  error_code ignored;
  return acceptor_.local_endpoint(ignored);
}

void Listener::Start() { Accept(); }

void Listener::Accept() {
  acceptor_.async_accept(
      asio::make_strand(contexts_.next()),
      [self = shared_from_this()](const error_code& error, Connection::Socket socket) {
        if (error == asio::error::operation_aborted) return;
        if (error) {
          // Out of descriptors, say: try again a little later instead of spinning.
          LogLine("accept failed: %s", error.message().c_str());
          self->retry_timer_.expires_after(std::chrono::milliseconds(100));
          self->retry_timer_.async_wait([self](const error_code& e) {
            if (!e) self->Accept();
          });
          return;
        }
        error_code ec;
        socket.set_option(tcp::no_delay(true), ec);
        const tcp::endpoint remote = socket.remote_endpoint(ec);
        std::string peer = ec ? std::string("(unknown)") : FormatEndpoint(remote);
        const size_t pc = ec ? ServerStats::kOtherPcSlot
                             : self->context_.stats.PcSlot(PcAddressText(remote.address()));
        // Started on its own strand, whose thread does all its work.
        auto connection =
            std::make_shared<Connection>(std::move(socket), self->context_, std::move(peer), pc);
        asio::dispatch(connection->executor(), [connection] { connection->Start(); });
        self->Accept();
      });
}

}  // namespace tarnwick::server
