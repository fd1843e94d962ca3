#include "server/connection.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "server/http_session.h"
#include "server/server_log.h"
#include "server/server_stats.h"

namespace tarnwick::server {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Request bodies of the HTTP API are small; the limit guards the server.
constexpr size_t kMaxRequestBody = 1024 * 1024;

bool AsksForTunnel(const http::request<http::string_body>& request) {
  // The field may list several protocols: "websocket, TCPSession" matches on its second token.
  // Without the field the list is empty and the answer is false.
  for (const auto token : http::token_list(request[http::field::upgrade])) {
    if (beast::iequals(token, "tcpsession")) return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<Connection::Parser> MakeRequestParser() {
  auto parser = std::make_unique<Connection::Parser>();
  parser->header_limit(kMaxHeadSize);
  parser->body_limit(kMaxRequestBody);
  return parser;
}

Connection::Connection(Socket socket, ServerContext& context, std::string peer, size_t pc)
    : socket_(std::move(socket)),
      context_(context),
      peer_(std::move(peer)),
      pc_(pc),
      buffer_(kMaxEarlyBytes) {}

void Connection::Start() {
  parser_ = MakeRequestParser();
  // The handler's shared pointer keeps the socket, buffer and parser alive while the read is
  // pending.
  http::async_read_header(socket_, buffer_, *parser_,
                          [self = shared_from_this()](const boost::system::error_code& error, size_t) {
                            self->OnHead(error);
                          });
}

void Connection::OnHead(const boost::system::error_code& error) {
  if (error) {
    // A connection closed before its first byte is no bad input.
    if (error == http::error::end_of_stream && buffer_.size() == 0) return;
    LogLine("bad input from %s: %s; closing", peer_.c_str(), error.message().c_str());
    context_.stats.CountBadInput();
    return;
  }
  const auto& request = parser_->get();
  if (AsksForTunnel(request)) {
    const auto seat = request["seat"];
    const auto cookie_field = request.find("cookie");
    const std::string cookie = cookie_field == request.end() ? std::string() : std::string(cookie_field->value());
    LogLine("tunnel %s: seat=%.*s cookie=%s", peer_.c_str(), static_cast<int>(seat.size()), seat.data(),
            cookie_field == request.end() ? "(none)" : cookie.c_str());
    context_.stats.CountTunnelOpened(cookie_field == request.end() ? nullptr : &cookie);
    auto session = std::make_shared<TunnelSession>(std::move(socket_), context_, peer_, pc_);
    const auto early = buffer_.data();
    session->Start(static_cast<const uint8_t*>(early.data()), early.size());
    return;
  }
  auto session = std::make_shared<HttpSession>(std::move(socket_), context_, peer_, pc_,
                                               std::move(buffer_), std::move(parser_));
  session->Start();
}

}  // namespace tarnwick::server
