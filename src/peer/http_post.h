// http_post: one push connection to a peer's HTTP server, driven by its
// IHttpCallback (httpPostSeg).
//
// Always held by shared ownership: every operation in flight holds a
// reference, so the object lives as long as it has something to do, and the
// last handler to finish destroys it, with it the connection and, through
// slot 0, the callback it owns.
//
// Every handler runs on the object's own strand of the I/O context, so the
// callback's operations never run at the same time. Operations (all but
// Connect called from the callback, that is on the strand):
//
//   Connect (peer)       within the connect limit; then no limit applies to
//                        the writes. Completion: OnNext, or OnError("connect").
//   WriteBuffer (p, n)   writes all n bytes from p, which stay valid until
//                        the completion: OnNext, or OnError("write").
//   ReadResponse         reads one HTTP answer (a new parser each time, body
//                        limit 8 MiB, header limit 8192 bytes) and hands its
//                        status to OnResponse, or OnError("read"). One read is
//                        outstanding at a time: a read asked for meanwhile
//                        starts when the one before has completed, so answers
//                        are consumed in order while later requests are
//                        written. Each answer must come within the answer
//                        limit of its read's start; a late one fails the read
//                        with a time-out.
//   Pause (ms)           a timer; its completion calls OnNext again.
//
// OnNext receives the call counter, which counts its calls from 0. The first
// failure is reported through OnError and closes the connection; from then
// on nothing more starts and no further completion reaches the callback.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace tarnwick::peer {

class http_post;

// What drives an http_post. Slot 0 is the (deleting) destructor.
class IHttpCallback {
 public:
  virtual ~IHttpCallback() = default;
  // 1: the step ("connect", "write", "read"), the error value, its message.
  virtual void OnError(const char* step, uint32_t code, const char* message) = 0;
  // 2: the connection is ready for the next operation.
  virtual void OnNext(http_post* post, uint32_t call) = 0;
  // 3: an answer was read: its status code when it is a standard one, else 0.
  virtual void OnResponse(http_post* post, uint32_t status) = 0;
};

struct HttpPostLimits {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds answer;
};

class http_post final : public std::enable_shared_from_this<http_post> {
 public:
  // Takes ownership of `callback`.
  static std::shared_ptr<http_post> Create(boost::asio::io_context& io, IHttpCallback* callback,
                                           const HttpPostLimits& limits);
  ~http_post();
  http_post(const http_post&) = delete;
  http_post& operator=(const http_post&) = delete;

  // From any thread.
  void Connect(const boost::asio::ip::tcp::endpoint& peer);
  // On the strand (from the callback).
  void WriteBuffer(const void* data, size_t length);
  void ReadResponse();
  void Pause(std::chrono::milliseconds delay);

 private:
  using Parser = boost::beast::http::response_parser<boost::beast::http::string_body>;

  http_post(boost::asio::io_context& io, IHttpCallback* callback, const HttpPostLimits& limits);

  void OnConnect(const boost::system::error_code& error);
  void OnWrite(const boost::system::error_code& error, size_t written);
  void StartRead();
  void OnRead(const boost::system::error_code& error, size_t read);
  void OnAnswerLimit(uint64_t read, const boost::system::error_code& error);
  void OnPause(const boost::system::error_code& error);
  void Next();
  // Reports the first failure and closes the connection.
  void Fail(const char* step, const boost::system::error_code& error);

  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  IHttpCallback* const callback_;
  uint32_t calls_ = 0;

  // On the strand only.
  const HttpPostLimits limits_;
  boost::asio::steady_timer answer_timer_;
  boost::asio::steady_timer pause_timer_;
  bool reading_ = false;
  uint32_t waiting_reads_ = 0;
  uint64_t reads_started_ = 0;
  bool answer_late_ = false;
  bool failed_ = false;
};

}  // namespace tarnwick::peer
