// HttpConnection: one client connection of the HTTP server.
//
// It reads one request at a time (keep-alive: the next one after the answer
// to this one has been written), hands each to the router as an
// HttpExchange, and writes the answer the exchange gives it. Bodies above
// kHttpBodyLimit get 413, targets above kHttpTargetLimit 414, request heads
// above kHttpHeadLimit 431 (414 when their target is too long), malformed
// requests 400; after those, after an answer to a request that does not keep the
// connection alive and after a raw answer, the connection is closed.
// A connection idle longer than the idle limit is closed. A request that the
// server's gate refuses (http_request_gate.h) closes the connection as soon
// as its head is in, without an answer and without reading its body.
//
// All socket work runs on the connection's strand. The Send operations and
// Close may be called from any thread. The connection is held by shared
// ownership: by its pending operations and by its exchanges.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "host/http/http_request_gate.h"
#include "host/http/raw_answer.h"

namespace tarnwick::host {

class HttpRouter;

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  // `router` and `gate` (may be null or empty: no gate) outlive every
  // connection (the server stops them first).
  HttpConnection(boost::asio::ip::tcp::socket socket, HttpRouter& router,
                 std::chrono::milliseconds idle_limit, const HttpRequestGate* gate = nullptr);
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Starts reading requests.
  void Start();

  // Closes the connection at once; what is under way fails, and from this
  // call on no answer is sent any more.
  void Close() noexcept;
  // What Close does first: no answer is sent from now on.
  void StopAnswering() noexcept { closed_.store(true); }

  // Where the connection comes from; unspecified when the system could not say.
  const boost::asio::ip::address& sender() const { return sender_; }
  // How long the request last read took to come: from the end of the one
  // before it on this connection (or from the connection's start) to the
  // end of its body. Read on the connection's strand.
  std::chrono::steady_clock::duration last_arrival() const { return last_arrival_; }

  // Writes the answer to the current request; false when the connection is
  // closed already (nothing is sent then).
  bool SendResponse(std::shared_ptr<HttpResponse> response);

  // Writes `answer`'s bytes, then closes the connection; the answer's
  // completion gets the outcome (an error when the connection is closed).
  void SendRaw(std::shared_ptr<RawAnswer> answer);

 private:
  void ReadRequest();
  void OnHeader(const boost::system::error_code& error);
  void ReadBody();
  void OnRequest(const boost::system::error_code& error);
  void OnReadError(const boost::system::error_code& error);
  bool GateAdmits() const;
  void Refuse(unsigned status);
  void WriteResponse(const std::shared_ptr<HttpResponse>& response);
  void WriteRaw(const std::shared_ptr<RawAnswer>& answer);
  // Stops sending and closes once the client has closed or the linger
  // limit has passed.
  void Linger();
  void Drain();
  void CloseNow();

  boost::beast::tcp_stream stream_;
  HttpRouter& router_;
  const std::chrono::milliseconds idle_limit_;
  const HttpRequestGate* const gate_;
  // Where the connection comes from; unspecified when the system could not say.
  boost::asio::ip::address sender_;
  std::chrono::steady_clock::time_point last_done_;
  std::chrono::steady_clock::duration last_arrival_{};
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  char drain_[4096];
  // Set on the strand, read anywhere: no answer is taken once it is set.
  std::atomic<bool> closed_{false};
};

}  // namespace tarnwick::host
