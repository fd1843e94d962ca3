// The answers of the cafe server's HTTP API.
//
//   GET /api/ping   {"ok":true}
//   GET /api/disks  [{"name":..., "key":..., "size":..., "app":...}, ...]
//   GET /api/stats  counts of requests by type, tunnel connections, pushes,
//                   HTTP requests, bad input, and data bytes sent per disk
// A query string is ignored. Other targets are 404; another method on one of
// these targets is 405. Every body is JSON.
#pragma once

#include <string>
#include <string_view>

#include "server/server_context.h"

namespace tarnwick::server {

struct ApiAnswer {
  unsigned status = 200;
  std::string body;
};

ApiAnswer AnswerApiRequest(bool is_get, std::string_view target, const ServerContext& context);

}  // namespace tarnwick::server
