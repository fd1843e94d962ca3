#include "peer/http_get.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>
#include <utility>

namespace tarnwick::peer {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

std::shared_ptr<http_get> http_get::Create(net::io_context& io,
                                           const net::ip::tcp::endpoint& server, std::string target,
                                           const HttpGetLimits& limits, Completion completion) {
  return std::shared_ptr<http_get>(
      new http_get(io, server, std::move(target), limits, std::move(completion)));
}

http_get::http_get(net::io_context& io, const net::ip::tcp::endpoint& server, std::string target,
                   const HttpGetLimits& limits, Completion completion)
    : stream_(net::make_strand(io)),
      server_(server),
      limits_(limits),
      completion_(std::move(completion)),
      whole_timer_(stream_.get_executor()),
      request_(http::verb::get, target, 11) {
  request_.set(http::field::host, server.address().to_string());
  request_.set(http::field::connection, "close");
}

void http_get::Start() {
  net::post(stream_.get_executor(), [self = shared_from_this()] {
    if (self->cancelled_) {
      self->Finish(net::error::operation_aborted);
      return;
    }
    self->whole_timer_.expires_after(self->limits_.whole);
    self->whole_timer_.async_wait(beast::bind_front_handler(&http_get::OnWholeLimit, self));
    self->stream_.expires_after(self->limits_.connect);
    self->stream_.async_connect(self->server_,
                                beast::bind_front_handler(&http_get::OnConnect, self));
  });
}

void http_get::Cancel() {
  net::post(stream_.get_executor(), [self = shared_from_this()] {
    self->cancelled_ = true;
    boost::system::error_code ignored;
    self->stream_.socket().close(ignored);
    self->whole_timer_.cancel();
  });
}

void http_get::OnWholeLimit(const boost::system::error_code& error) {
  if (error || finished_) return;
  // The operation in flight fails with the closed socket and reports this.
  late_ = true;
  boost::system::error_code ignored;
  stream_.socket().close(ignored);
}

void http_get::OnConnect(const boost::system::error_code& error) {
  if (error) {
    Finish(error);
    return;
  }
  // The whole limit's timer alone bounds the rest.
  stream_.expires_never();
  http::async_write(stream_, request_,
                    beast::bind_front_handler(&http_get::OnWrite, shared_from_this()));
}

void http_get::OnWrite(const boost::system::error_code& error, std::size_t) {
  if (error) {
    Finish(error);
    return;
  }
  parser_.emplace();
  parser_->body_limit(limits_.body);
  parser_->header_limit(8192);
  http::async_read(stream_, buffer_, *parser_,
                   beast::bind_front_handler(&http_get::OnRead, shared_from_this()));
}

void http_get::OnRead(const boost::system::error_code& error, std::size_t) { Finish(error); }

void http_get::Finish(const boost::system::error_code& error) {
  if (finished_) return;
  finished_ = true;
  whole_timer_.cancel();
  boost::system::error_code ignored;
  stream_.socket().close(ignored);
  Completion completion = std::move(completion_);
  if (!completion) return;
  if (cancelled_) {
    completion(net::error::operation_aborted, 0, std::string(), 0);
  } else if (late_) {
    completion(beast::error::timeout, 0, std::string(), 0);
  } else if (error) {
    completion(error, 0, std::string(), 0);
  } else {
    auto& answer = parser_->get();
    unsigned retry_after = 0;
    const auto field = answer.find(http::field::retry_after);
    if (field != answer.end()) {
      const std::string_view text = field->value();
      unsigned value = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (ec == std::errc() && end == text.data() + text.size()) retry_after = value;
    }
    completion(error, answer.result_int(), std::move(answer.body()), retry_after);
  }
}

}  // namespace tarnwick::peer
