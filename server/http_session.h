// A connection that speaks the cafe server's HTTP API (see api_routes.h).
//
// Keep-alive by default: requests are answered one after the other until the
// client closes. A request that asks for it ("Connection: close", or
// HTTP/1.0 without keep-alive) gets "Connection: close" in its answer, and
// the server closes after writing it (the end of the answer is the end of
// the stream). A request that cannot be parsed closes the connection with
// one log line.
//
// Fault knobs (fault_knobs.h): with http_hang a request is read and counted
// and never answered; with http_stall only the first half of its answer's
// bytes is written. Either way the connection then stays open, its input
// read and dropped, until the client closes it.
#pragma once

#include <memory>
#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server/connection.h"
#include "server/recording_buffer.h"
#include "server/server_stats.h"

namespace tarnwick::server {

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  // `parser` holds the first request's head, read from `buffer` (whose
  // record holds that head as it came); `pc` is the stats slot of the peer.
  HttpSession(Connection::Socket socket, ServerContext& context, std::string peer, size_t pc,
              RecordingBuffer buffer, std::unique_ptr<Connection::Parser> parser);
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // Runs on the connection's strand.
  void Start();

 private:
  void ReadNext();
  void OnRead(const boost::system::error_code& error);
  void Answer();
  void OnWrite(const boost::system::error_code& error, size_t written);
  // Writes `bytes` (may be empty), then keeps the connection until the
  // client closes it.
  void Hold(std::string bytes);
  void Drain();

  Connection::Socket socket_;
  ServerContext& context_;
  const std::string peer_;
  const size_t pc_;
  RecordingBuffer buffer_;
  std::unique_ptr<Connection::Parser> parser_;
  boost::beast::http::response<boost::beast::http::string_body> response_;
  ServerStats::Route route_ = ServerStats::Route::kOtherRoute;  // of the answer in response_
  std::string held_;       // what Hold writes
  char drained_[512];      // what the client sends to a held connection
};

}  // namespace tarnwick::server
