// The listening socket, on the pool's first context: accepts connections
// and starts a Connection for each on a strand of the pool's next context,
// with the stats slot of the PC it comes from.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/io_context_pool.h"
#include "server/server_context.h"

namespace tarnwick::server {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(IoContextPool& contexts, ServerContext& context);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds and listens. False with a message for the user in `*error`.
  bool Open(const boost::asio::ip::tcp::endpoint& endpoint, std::string* error);
  // The bound address, with the real port when port 0 was asked for.
  boost::asio::ip::tcp::endpoint local_endpoint() const;
  // Accepts until the I/O context stops.
  void Start();

 private:
  void Accept();

  IoContextPool& contexts_;
  ServerContext& context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_timer_;
};

// "ADDR:PORT", with the address in brackets for IPv6.
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);
// The address that names a PC in the stats: an IPv4 address mapped into
// IPv6 (a dual-stack listener's) in its IPv4 form.
std::string PcAddressText(const boost::asio::ip::address& address);

}  // namespace tarnwick::server
