#include "host/http/http_connection.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdint>
#include <utility>

#include "host/http/http_exchange.h"
#include "host/http/http_limits.h"
#include "host/http/http_router.h"

namespace tarnwick::host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

HttpConnection::HttpConnection(asio::ip::tcp::socket socket, HttpRouter& router,
                               std::chrono::milliseconds idle_limit, const HttpRequestGate* gate)
    : stream_(std::move(socket)), router_(router), idle_limit_(idle_limit), gate_(gate) {
  error_code error;
  const auto remote = stream_.socket().remote_endpoint(error);
  if (!error) sender_ = remote.address();
  last_done_ = std::chrono::steady_clock::now();
}

void HttpConnection::Start() {
  // shared_from_this needs a shared_ptr that already owns the object, so this cannot happen in the
  // constructor.
  asio::post(stream_.get_executor(), [self = shared_from_this()] { self->ReadRequest(); });
}

void HttpConnection::Close() noexcept {
  // At once, not on the strand: an answer given after this call stays unsent.
  StopAnswering();
  // Posting may allocate and throw, and an exception leaving a noexcept function would end the
  // process.
  try {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->CloseNow(); });
  } catch (...) {
    // Out of memory: the idle limit or the server's stop closes it instead.
  }
}

// True means queued, not written: WriteResponse tests closed_ again, as Close may come in between.
bool HttpConnection::SendResponse(std::shared_ptr<HttpResponse> response) {
  if (closed_.load()) return false;
  asio::post(stream_.get_executor(), [self = shared_from_this(), response = std::move(response)] {
    self->WriteResponse(response);
  });
  return true;
}

// Does not test closed_ here, because WriteRaw must still run to give the answer its outcome.
void HttpConnection::SendRaw(std::shared_ptr<RawAnswer> answer) {
  asio::post(stream_.get_executor(),
             [self = shared_from_this(), answer = std::move(answer)] { self->WriteRaw(answer); });
}

void HttpConnection::ReadRequest() {
  if (closed_.load()) return;
  parser_.emplace();
  parser_->body_limit(kHttpBodyLimit);
  parser_->header_limit(static_cast<std::uint32_t>(kHttpHeadLimit));
  stream_.expires_after(idle_limit_);
  http::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](const error_code& error, std::size_t) { self->OnHeader(error); });
}

bool HttpConnection::GateAdmits() const {
  if (gate_ == nullptr || !*gate_) return true;
  const auto& header = parser_->get();
  try {
    return (*gate_)(sender_, header.method(),
                    std::string_view(header.target().data(), header.target().size()));
  } catch (...) {
    return false;
  }
}

void HttpConnection::OnHeader(const error_code& error) {
  if (error) return OnReadError(error);
  if (!GateAdmits()) return CloseNow();
  const auto& header = parser_->get();
  if (header.target().size() > kHttpTargetLimit) return Refuse(414);
  // A client that waits for leave to send its body (curl does so for large
  // ones) would otherwise stall for a while before sending it.
  if (!parser_->is_done() && beast::iequals(header[http::field::expect], "100-continue")) {
    asio::async_write(stream_, asio::buffer(kContinue, sizeof(kContinue) - 1),
                      [self = shared_from_this()](const error_code& e, std::size_t) {
                        if (e) return self->CloseNow();
                        self->ReadBody();
                      });
    return;
  }
  ReadBody();
}

void HttpConnection::ReadBody() {
  // Room for large reads, only for a body that needs them: an idle
  // connection keeps a small buffer.
  const auto length = parser_->content_length_remaining();
  if (length && *length > buffer_.capacity() - buffer_.size()) {
    try {
      buffer_.reserve(buffer_.size() + std::min<std::uint64_t>(*length, kHttpBodyReadChunk));
    } catch (...) {
      return CloseNow();
    }
  }
  stream_.expires_after(idle_limit_);
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](const error_code& error, std::size_t) {
                     self->OnRequest(error);
                   });
}

void HttpConnection::OnRequest(const error_code& error) {
  if (error) return OnReadError(error);
  // The handler may take as long as it needs; the idle limit is for clients.
  stream_.expires_never();
  const auto now = std::chrono::steady_clock::now();
  last_arrival_ = now - last_done_;
  last_done_ = now;
  std::shared_ptr<HttpExchange> exchange;
  try {
    exchange = std::make_shared<HttpExchange>(shared_from_this(), parser_->release());
  } catch (...) {
    return CloseNow();
  }
  parser_.reset();
  router_.Route(std::move(exchange));
}

void HttpConnection::OnReadError(const error_code& error) {
  if (error == http::error::body_limit) return Refuse(413);
  if (error == http::error::header_limit) {
    // The parser has the target once the request line is in; without it,
    // the request line alone was too long for the head.
    const size_t target = parser_->get().target().size();
    return Refuse(target == 0 || target > kHttpTargetLimit ? 414 : 431);
  }
  // The client went away, was idle too long (socket and time-out errors are
  // not the parser's) or closed mid-request: there is nobody to answer.
  const bool parser_error =
      error.category() == http::make_error_code(http::error::bad_method).category();
  if (!parser_error || error == http::error::end_of_stream ||
      error == http::error::partial_message) {
    return CloseNow();
  }
  Refuse(400);
}

void HttpConnection::Refuse(unsigned status) {
  std::shared_ptr<HttpResponse> response;
  try {
    // Beast writes the version as major times ten plus minor, so 11 is HTTP/1.1.
    response = std::make_shared<HttpResponse>(static_cast<http::status>(status), 11);
    response->set(http::field::content_type, "text/plain");
    response->body() = std::string(http::obsolete_reason(response->result())) + "\n";
    // Makes WriteResponse linger and close: after a refused request, the place where the next one
    // starts is not known.
    response->keep_alive(false);
    // Derives Content-Length from the body, so it comes after the body is set.
    response->prepare_payload();
  } catch (...) {
    return CloseNow();
  }
  WriteResponse(response);
}

void HttpConnection::WriteResponse(const std::shared_ptr<HttpResponse>& response) {
  if (closed_.load()) return;
  stream_.expires_never();
  // The write refers to the response without copying it; the handler's capture keeps it alive
  // until the write ends.
  http::async_write(stream_, *response,
                    [self = shared_from_this(), response](const error_code& error, std::size_t) {
                      if (error) return self->CloseNow();
                      if (response->keep_alive()) return self->ReadRequest();
                      self->Linger();
                    });
}

void HttpConnection::WriteRaw(const std::shared_ptr<RawAnswer>& answer) {
  // Finish runs once on every path: here when already closed, otherwise in the write's handler.
  if (closed_.load()) return answer->Finish(asio::error::not_connected, 0);
  stream_.expires_never();
  asio::async_write(stream_, asio::buffer(answer->bytes()),
                    [self = shared_from_this(), answer](const error_code& error, std::size_t sent) {
                      if (error) {
                        self->CloseNow();
                      } else {
                        self->Linger();
                      }
                      answer->Finish(error, sent);
                    });
}

// Closing a socket with unread input can make TCP send a reset, and the client may then lose the
// answer. So only the sending side is shut down, and input is read and discarded until the client
// closes.
void HttpConnection::Linger() {
  closed_.store(true);
  error_code ignored;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  // Set once and not renewed by Drain, so a client that keeps sending is still cut off at the
  // limit.
  stream_.expires_after(kHttpLingerLimit);
  Drain();
}

void HttpConnection::Drain() {
  // Each read overwrites the last. The loop ends on an error, which includes the client's close
  // and the expired deadline.
  stream_.async_read_some(asio::buffer(drain_),
                          [self = shared_from_this()](const error_code& error, std::size_t) {
                            if (error) return self->CloseNow();
                            self->Drain();
                          });
}

void HttpConnection::CloseNow() {
  closed_.store(true);
  error_code ignored;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  // Operations still pending end with an error, and their handlers may call CloseNow again; the
  // shutdown error that a repeat gives is ignored.
  stream_.close();
}

}  // namespace tarnwick::host
