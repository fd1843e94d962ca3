// http_get: one HTTP/1.1 GET to the data server's HTTP port, asynchronous on
// an I/O context, for the plug-in's own small questions to the server (the
// push checks' probe, disk list and digest ranges).
//
// Start posts the request onto the object's own strand and returns at once;
// no thread waits for it. The connect must finish within `limits.connect`,
// and the whole exchange (connect, write, the answer's last byte) within
// `limits.whole`; the answer's body may hold at most `limits.body` bytes.
// Exactly one completion follows Start, on an I/O thread of the context:
//   (error, status, body, retry_after)
// with an empty error and the answer's status, body and Retry-After value in
// seconds (0 when absent or not decimal); or with the error of the failed
// step (a limit that ran out is boost::beast::error::timeout, Cancel gives
// boost::asio::error::operation_aborted), status 0 and an empty body.
//
// Held by shared ownership; the operations in flight hold it, so dropping
// every other reference does not cut the exchange short. Cancel, from any
// thread, ends it early. When the context stops without running it, the
// completion is destroyed without being called.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarnwick::peer {

struct HttpGetLimits {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds whole;
  uint64_t body;
};

class http_get final : public std::enable_shared_from_this<http_get> {
 public:
  using Completion = std::function<void(const boost::system::error_code& error, unsigned status,
                                        std::string body, unsigned retry_after)>;

  static std::shared_ptr<http_get> Create(boost::asio::io_context& io,
                                          const boost::asio::ip::tcp::endpoint& server,
                                          std::string target, const HttpGetLimits& limits,
                                          Completion completion);
  http_get(const http_get&) = delete;
  http_get& operator=(const http_get&) = delete;

  void Start();
  void Cancel();

 private:
  using Request = boost::beast::http::request<boost::beast::http::empty_body>;
  using Parser = boost::beast::http::response_parser<boost::beast::http::string_body>;

  http_get(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& server,
           std::string target, const HttpGetLimits& limits, Completion completion);

  void OnConnect(const boost::system::error_code& error);
  void OnWrite(const boost::system::error_code& error, std::size_t);
  void OnRead(const boost::system::error_code& error, std::size_t);
  void OnWholeLimit(const boost::system::error_code& error);
  void Finish(const boost::system::error_code& error);

  boost::beast::tcp_stream stream_;
  const boost::asio::ip::tcp::endpoint server_;
  const HttpGetLimits limits_;
  Completion completion_;
  // On the strand only.
  boost::asio::steady_timer whole_timer_;
  Request request_;
  boost::beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  bool late_ = false;
  bool cancelled_ = false;
  bool finished_ = false;
};

}  // namespace tarnwick::peer
