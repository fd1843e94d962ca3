#include "server/http_session.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <sstream>

#include "server/api_routes.h"
#include "server/fault_knobs.h"
#include "server/server_log.h"
#include "server/server_stats.h"

namespace tarnwick::server {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

HttpSession::HttpSession(Connection::Socket socket, ServerContext& context, std::string peer,
                         size_t pc, RecordingBuffer buffer,
                         std::unique_ptr<Connection::Parser> parser)
    : socket_(std::move(socket)),
      context_(context),
      peer_(std::move(peer)),
      pc_(pc),
      buffer_(std::move(buffer)),
      parser_(std::move(parser)) {}

void HttpSession::Start() {
  // A request without a body is complete once its head is parsed, so there is nothing to wait for.
  if (parser_->is_done()) {
    Answer();
    return;
  }
  // The head is in; the body follows.
  http::async_read(socket_, buffer_, *parser_,
                   [self = shared_from_this()](const error_code& error, size_t) { self->OnRead(error); });
}

void HttpSession::ReadNext() {
  // Cleared before each further request so that the echo route returns that request alone; the
  // parser is replaced because it serves a single message.
  buffer_.ClearRecord();
  parser_ = MakeRequestParser();
  http::async_read(socket_, buffer_, *parser_,
                   [self = shared_from_this()](const error_code& error, size_t) { self->OnRead(error); });
}

void HttpSession::OnRead(const error_code& error) {
  if (error) {
    // The client closing between requests is the normal end.
    if (error == http::error::end_of_stream && buffer_.size() == 0) return;
    LogLine("bad input from %s: %s; closing", peer_.c_str(), error.message().c_str());
    context_.stats.CountBadInput();
    return;
  }
  Answer();
}

void HttpSession::Answer() {
  const auto& request = parser_->get();
  route_ = ApiRoute(request.target());
  context_.stats.CountHttpRequest(route_);
  ApiRequest api;
  api.is_get = request.method() == http::verb::get;
  api.target = request.target();
  api.raw = buffer_.record();
  const FaultSettings& faults = context_.faults.settings();
  if (faults.http_hang) {
    Hold({});
    return;
  }
  ApiAnswer answer = AnswerApiRequest(api, context_);
  response_ = {};
  response_.version(request.version());
  response_.result(answer.status);
  response_.set(http::field::server, "tarnwick-server");
  response_.set(http::field::content_type, answer.content_type);
  if (answer.retry_after != 0)
    response_.set(http::field::retry_after, std::to_string(answer.retry_after));
  response_.keep_alive(request.keep_alive());
  // HTTP/1.0 closes without saying so; we say it always.
  if (!request.keep_alive()) response_.set(http::field::connection, "close");
  response_.body() = std::move(answer.body);
  response_.prepare_payload();
  if (faults.http_stall) {
    std::ostringstream whole;
    whole << response_;
    std::string bytes = std::move(whole).str();
    bytes.resize(bytes.size() / 2);
    Hold(std::move(bytes));
    return;
  }
  http::async_write(socket_, response_, [self = shared_from_this()](const error_code& error, size_t written) {
    self->OnWrite(error, written);
  });
}

void HttpSession::OnWrite(const error_code& error, size_t written) {
  context_.stats.CountSentBytes(pc_, written);
  context_.stats.CountHttpAnswer(route_, response_.result_int(), written);
  if (error) return;
  if (!response_.keep_alive()) {
    error_code ignored;
    socket_.shutdown(boost::asio::socket_base::shutdown_send, ignored);
    return;
  }
  ReadNext();
}

void HttpSession::Hold(std::string bytes) {
  held_ = std::move(bytes);
  boost::asio::async_write(socket_, boost::asio::buffer(held_),
                           [self = shared_from_this()](const error_code& error, size_t written) {
                             self->context_.stats.CountSentBytes(self->pc_, written);
                             if (!error) self->Drain();
                           });
}

void HttpSession::Drain() {
  // Ends with the client's close (or a reset); the session goes with it.
  socket_.async_read_some(boost::asio::buffer(drained_),
                          [self = shared_from_this()](const error_code& error, size_t) {
                            if (!error) self->Drain();
                          });
}

}  // namespace tarnwick::server
