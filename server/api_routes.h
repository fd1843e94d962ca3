// The answers of the cafe server's HTTP API.
//
//   GET /api/ping     {"ok":true}
//   GET /api/disks    [{"name":..., "key":..., "size":..., "app":...}, ...]
//   GET /api/stats    counts of requests by type and data requests by origin,
//                     tunnel connections, pushes, HTTP requests (also by
//                     route), bad input, data bytes sent per disk and per
//                     origin; "by_disk" {NAME: {bytes, requests}} and
//                     "by_pc" {ADDRESS: {bytes (every byte written to it),
//                     data_bytes, requests (data requests)}}, capped as
//                     server_stats.h says ("tracked_limits")
//   GET /metrics      the same counts in the Prometheus text format
//                     (metrics_text.h)
//   GET /api/bytes?n=N
//                     N bytes (0 to kApiBytesLimit) of a fixed pattern, as
//                     application/octet-stream: byte i is ApiPatternByte(i),
//                     so a client can check every byte of a large answer.
//                     n missing, not decimal or above the limit: 400
//   GET /api/digests?key=KEYHEX&first=N&count=M
//                     the SHA-256 of blocks N to N+M-1 of the disk with that
//                     key (40 hexadecimal digits, either case), 32 bytes each,
//                     as application/octet-stream; 128 KiB blocks, the last
//                     one hashed over its own length. M is 1 to 65536.
//                     400: key, first or count missing, malformed, given
//                     twice, or a range outside the disk; 404: no disk has
//                     that key; 503 with Retry-After (seconds): the range is
//                     not hashed yet; 500: the image could not be read there.
//                     A server started with --no-digests has no such route
//                     (404 whatever the query)
//   /api/echo...      any target that begins with /api/echo, any method:
//                     the request exactly as it arrived (request line, header
//                     fields, blank line, body) as text/plain, so that a test
//                     sees what a relay in front of the server sent
// A query string is ignored except by /api/bytes and /api/digests. Other targets are 404;
// another method on a GET target is 405. Bodies are JSON unless said above.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/server_context.h"
#include "server/server_stats.h"

namespace tarnwick::server {

inline constexpr std::size_t kApiBytesLimit = 64u * 1024u * 1024u;

// Byte i of an /api/bytes answer.
constexpr uint8_t ApiPatternByte(uint64_t i) {
  return static_cast<uint8_t>((i * 7 + (i >> 13)) & 0xFF);
}

struct ApiRequest {
  bool is_get = false;
  std::string_view target;
  // The whole request as it came in, for /api/echo.
  std::string_view raw;
};

struct ApiAnswer {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
  unsigned retry_after = 0;  // seconds for a Retry-After field; 0: none
};

ApiAnswer AnswerApiRequest(const ApiRequest& request, const ServerContext& context);

// The route a target is counted under: its path (without the query) when
// it is one of the API's, /api/echo for every echo target, else kOtherRoute.
ServerStats::Route ApiRoute(std::string_view target);

}  // namespace tarnwick::server
