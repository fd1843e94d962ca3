// HttpExchange: one request being served, the IHttpSession a handler gets.
//
// Exactly one answer leaves for each request: the first Respond or SendRaw
// takes the request's one answer, and any later one is refused (a refused
// SendRaw keeps no copy of its completion). The router answers for a
// handler that did not (AnswerIfUnanswered); an exchange that is dropped
// without any answer closes its connection, so a client never waits for an
// answer that cannot come.
//
//   Respond   status 200 to 599, content type (null or empty: none) and body,
//             copied; true when queued for sending. RespondWith does the
//             same for one of the host's own answers, with its fields. A HEAD request gets the
//             length of the body but not the body.
//   GetBody   the request body; valid as long as the exchange, which is at
//             least the handler call.
//   GetRequest a new HttpRequestPack of this request (null when out of memory).
//   SendRaw   copies the bytes and the completion; the bytes go out unchanged
//             as the whole answer and the connection is closed after them.
//
// None of these throws. The exchange is held by shared ownership: by the
// handler call and by a pending raw answer, until its completion has run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "host/http/http_answer.h"
#include "host/http/http_connection.h"
#include "tarnwick/host.h"
#include "tarnwick/http_verb.h"

namespace tarnwick::host {

class HttpExchange final : public IHttpSession, public std::enable_shared_from_this<HttpExchange> {
 public:
  HttpExchange(std::shared_ptr<HttpConnection> connection, HttpRequest request);
  ~HttpExchange();
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;

  // IHttpSession.
  bool Respond(uint32_t http_status, const char* content_type, const char* body,
               std::size_t length) noexcept override;
  const void* GetBody(std::size_t* length) noexcept override;
  IHttpReqPack* GetRequest() noexcept override;
  bool SendRaw(const void* bytes, std::size_t length,
               const SendCompletion& completion) noexcept override;

  http_verb verb() const { return verb_; }
  // Where the request comes from; unspecified when the system could not say.
  const boost::asio::ip::address& sender() const { return connection_->sender(); }
  // How long the request took to come (HttpConnection::last_arrival).
  std::chrono::steady_clock::duration arrival() const { return arrival_; }
  // The request target; zero-terminated.
  const std::string& target() const { return target_; }

  // Respond with the answer's status, content type, body and fields.
  bool RespondWith(const HttpAnswer& answer) noexcept;

  // Answers with `status` and its reason as a plain-text body, unless the
  // request has had its answer; with `allow`, an Allow field of it.
  void AnswerIfUnanswered(unsigned status, const std::string& allow = std::string()) noexcept;

 private:
  bool Answer(unsigned http_status, std::string_view content_type, std::string_view body,
              const HttpAnswer::Fields* fields) noexcept;
  // Takes the request's one answer; false when it was taken before.
  bool Claim() { return !answered_.exchange(true); }

  std::shared_ptr<HttpConnection> connection_;
  const bool keep_alive_;  // taken before the request is moved into header_
  HttpRequest::header_type header_;
  std::shared_ptr<const std::string> body_;
  std::string target_;
  http_verb verb_;
  const std::chrono::steady_clock::duration arrival_;
  std::atomic<bool> answered_{false};
};

}  // namespace tarnwick::host
