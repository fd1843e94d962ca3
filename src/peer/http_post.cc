#include "peer/http_post.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <utility>

#include "peer/peer_options.h"

namespace tarnwick::peer {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

std::shared_ptr<http_post> http_post::Create(net::io_context& io, IHttpCallback* callback,
                                             const HttpPostLimits& limits) {
  return std::shared_ptr<http_post>(new http_post(io, callback, limits));
}

http_post::http_post(net::io_context& io, IHttpCallback* callback, const HttpPostLimits& limits)
    : stream_(net::make_strand(io)),
      callback_(callback),
      limits_(limits),
      answer_timer_(stream_.get_executor()),
      pause_timer_(stream_.get_executor()) {}

http_post::~http_post() {
  // The connection closes before the push gives its place back: the place
  // may be taken again at once, and the cap counts connections.
  boost::system::error_code ignored;
  stream_.socket().close(ignored);
  delete callback_;
}

void http_post::Connect(const net::ip::tcp::endpoint& peer) {
  // Posted so that the stream is first touched on its strand; self keeps the object alive when the
  // caller drops its pointer right away.
  net::post(stream_.get_executor(), [self = shared_from_this(), peer] {
    self->stream_.expires_after(self->limits_.connect);
    self->stream_.async_connect(peer, beast::bind_front_handler(&http_post::OnConnect, self));
  });
}

void http_post::OnConnect(const boost::system::error_code& error) {
  if (failed_) return;
  if (error) {
    Fail("connect", error);
    return;
  }
  // From here on the peer takes as long as it takes to read what is written.
  stream_.expires_never();
  Next();
}

void http_post::WriteBuffer(const void* data, size_t length) {
  if (failed_) return;
  // The bytes are not copied: they must stay valid and unchanged until OnWrite runs.
  net::async_write(stream_, net::buffer(data, length),
                   beast::bind_front_handler(&http_post::OnWrite, shared_from_this()));
}

void http_post::OnWrite(const boost::system::error_code& error, size_t) {
  if (failed_) return;
  if (error) {
    Fail("write", error);
    return;
  }
  Next();
}

void http_post::ReadResponse() {
  if (failed_) return;
  // One read runs at a time, as parser_ holds a single answer. Three calls in a row start one read
  // and leave waiting_reads_ at 2; OnRead starts the others in turn.
  if (reading_) {
    ++waiting_reads_;
    return;
  }
  StartRead();
}

void http_post::StartRead() {
  reading_ = true;
  answer_late_ = false;
  const uint64_t read = ++reads_started_;
  // A parser serves one message, so each answer gets a new one. buffer_ is kept, because it may
  // already hold the start of the next answer.
  parser_.emplace();
  parser_->body_limit(kAnswerBodyLimit);
  parser_->header_limit(kAnswerHeaderLimit);
  answer_timer_.expires_after(limits_.answer);
  answer_timer_.async_wait(
      beast::bind_front_handler(&http_post::OnAnswerLimit, shared_from_this(), read));
  http::async_read(stream_, buffer_, *parser_,
                   beast::bind_front_handler(&http_post::OnRead, shared_from_this()));
}

void http_post::OnAnswerLimit(uint64_t read, const boost::system::error_code& error) {
  // Cancelling cannot recall a wait that has already expired. If the wait of read 1 arrives when
  // read 2 is running, 1 differs from reads_started_ and the new read is left alone.
  if (error || failed_ || !reading_ || read != reads_started_) return;
  // The read fails with the closed connection and reports the time-out.
  answer_late_ = true;
  boost::system::error_code ignored;
  stream_.socket().close(ignored);
}

void http_post::OnRead(const boost::system::error_code& error, size_t) {
  reading_ = false;
  answer_timer_.cancel();
  if (failed_) return;
  if (error) {
    Fail("read", answer_late_ ? boost::system::error_code(beast::error::timeout) : error);
    return;
  }
  const unsigned code = parser_->get().result_int();
  parser_.reset();
  // A number the library does not know reaches the callback as 0: 404 is passed as 404, 299 as 0.
  const bool standard = http::int_to_status(code) != http::status::unknown;
  callback_->OnResponse(this, standard ? code : 0);
  if (waiting_reads_ > 0) {
    --waiting_reads_;
    StartRead();
  }
}

void http_post::Pause(std::chrono::milliseconds delay) {
  if (failed_) return;
  pause_timer_.expires_after(delay);
  pause_timer_.async_wait(beast::bind_front_handler(&http_post::OnPause, shared_from_this()));
}

void http_post::OnPause(const boost::system::error_code& error) {
  if (error || failed_) return;
  Next();
}

void http_post::Next() { callback_->OnNext(this, calls_++); }

void http_post::Fail(const char* step, const boost::system::error_code& error) {
  // Set before OnError, so that a WriteBuffer, ReadResponse or Pause called from inside it returns
  // without starting anything.
  failed_ = true;
  callback_->OnError(step, static_cast<uint32_t>(error.value()), error.message().c_str());
  // Whatever is still in flight completes at once and starts nothing.
  boost::system::error_code ignored;
  stream_.socket().close(ignored);
  answer_timer_.cancel();
  pause_timer_.cancel();
}

}  // namespace tarnwick::peer
