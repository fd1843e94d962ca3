// HttpRequestPack: the IHttpReqPack that IHttpSession::GetRequest hands out.
//
// Each pack is a copy of the request's method, target, version and header
// fields, and shares the request body (which nobody changes). It lives on
// its own until Release, so a plug-in may keep it past the handler call and
// use it on another thread; calls on one pack must not overlap, and nothing
// may be called after Release.
//
// Serialize gives the request in HTTP/1.1 wire form: request line, header
// fields, blank line, body. A body that arrived chunked is delivered whole,
// with a Content-Length instead of the Transfer-Encoding. GetSummary gives
// the method and the current target, "GET /x?y=1".
//
// Nothing throws out of a pack: a piece that cannot be built is not
// delivered, and a change that cannot be made is not made.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "tarnwick/host.h"

namespace tarnwick::host {

class HttpRequestPack final : public IHttpReqPack {
 public:
  using Header = boost::beast::http::request_header<>;

  // Null when the copy cannot be made.
  static HttpRequestPack* Create(const Header& header,
                                 std::shared_ptr<const std::string> body) noexcept;

  void Release() noexcept override;
  void GetSummary(const ByteSink& sink) noexcept override;
  void SetTarget(const char* target, std::size_t length) noexcept override;
  void SetHeader(const char* name, const char* value) noexcept override;
  void Serialize(const ByteSink& sink) noexcept override;

 private:
  HttpRequestPack(const Header& header, std::shared_ptr<const std::string> body);
  ~HttpRequestPack() = default;

  Header header_;
  std::shared_ptr<const std::string> body_;
};

}  // namespace tarnwick::host
