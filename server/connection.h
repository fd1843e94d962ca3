// A new connection: reads its first request head and hands it on.
//
// A head with "Upgrade: tcpsession" (names and values without regard to
// case) makes a tunnel session of the connection; the server writes nothing
// in answer to it. The head's seat and cookie values go to one log line.
// Any other request is the cafe server's HTTP API. A head that is not HTTP,
// or longer than kMaxHeadSize, closes the connection with one log line.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server/recording_buffer.h"
#include "server/server_context.h"
#include "server/tunnel_session.h"

namespace tarnwick::server {

inline constexpr size_t kMaxHeadSize = 16 * 1024;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Socket = TunnelSession::Socket;
  using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

  // `pc` is the stats slot of the address it comes from (ServerStats::PcSlot).
  Connection(Socket socket, ServerContext& context, std::string peer, size_t pc);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs on the connection's strand.
  void Start();
  Socket::executor_type executor() { return socket_.get_executor(); }

 private:
  void OnHead(const boost::system::error_code& error);

  Socket socket_;
  ServerContext& context_;
  const std::string peer_;
  const size_t pc_;
  RecordingBuffer buffer_;
  std::unique_ptr<Parser> parser_;
};

// A fresh request parser with the server's limits.
std::unique_ptr<Connection::Parser> MakeRequestParser();

}  // namespace tarnwick::server
