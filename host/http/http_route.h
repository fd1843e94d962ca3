// HttpRoute: one of the host's own routes on its HTTP server, a function
// from the request to its answer.
//
// The request's views are valid during the call only. A route runs on a
// handler thread, may block, and may run on several threads at once.
#pragma once

#include <functional>
#include <string_view>

#include "host/http/http_answer.h"
#include "tarnwick/http_verb.h"

namespace tarnwick::host {

struct HttpRouteRequest {
  http_verb verb;
  std::string_view target;  // path and query, as the request line has them
  std::string_view body;    // whole; a chunked body arrives joined
};

using HttpRoute = std::function<HttpAnswer(const HttpRouteRequest& request)>;

}  // namespace tarnwick::host
