// HttpRouter: decides who answers a request, and calls them on the handler
// threads.
//
// The path is the target up to its '?'. In this order:
//   1. a host route added with AddRoute whose verb equals the request's and
//      whose path equals the request's path (GET /host/status also answers
//      GET /host/status?x=1, not GET /host/status/x);
//   2. a host route added with AddPrefixRoute whose verb equals the
//      request's and whose prefix begins the request's path, the longest
//      such prefix first (prefix /host/netmsg/ takes /host/netmsg/echo?a=1);
//   3. the plug-in handler that HttpHandlerTable finds for the target: the
//      one whose name follows the leading slash and is followed by the end
//      of the target, '/' or '?' (names hold neither '/' nor '?', so at most
//      one name fits);
//   4. a path that a host route of another verb fits (as in 1 or 2): 405,
//      with an Allow field naming the verbs of the routes that fit it;
//   5. anything else: 404, answered at once.
// A HEAD request that no HEAD route takes goes to the GET route that
// would take its GET (the answer goes without its body), so Allow names
// HEAD wherever it names GET.
// A route gets the verb, the whole target and the body, and its answer is
// sent as it stands. A handler gets the session, the verb, the target
// (zero-terminated) and its length. When it returns false without an answer
// the request gets 404; when it returns true without one, or throws, 500 (a
// handler that has answered keeps its answer). A route that throws, or
// whose answer cannot be sent (a status outside 200 to 599), gets 500 too.
//
// AddRoute, AddPrefixRoute and Route are thread-safe. A route added for a
// verb and a path (or a prefix) that has one replaces it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/http/http_route.h"
#include "host/http_handler_table.h"
#include "tarnwick/http_verb.h"

namespace tarnwick::host {

class HandlerPool;
class HttpExchange;

class HttpRouter {
 public:
  HttpRouter(HttpHandlerTable& handlers, HandlerPool& pool) : handlers_(handlers), pool_(pool) {}
  HttpRouter(const HttpRouter&) = delete;
  HttpRouter& operator=(const HttpRouter&) = delete;

  void AddRoute(http_verb verb, std::string path, HttpRoute route);
  void AddPrefixRoute(http_verb verb, std::string prefix, HttpRoute route);

  // Answers the exchange or hands it to a handler thread. When the handler
  // threads have stopped, the exchange is dropped (which closes its
  // connection).
  void Route(std::shared_ptr<HttpExchange> exchange);

 private:
  struct HostRoute {
    http_verb verb;
    bool prefix;       // `path` is a prefix
    std::string path;
    HttpRoute route;
  };

  void Add(HostRoute route);
  HttpRoute FindRoute(http_verb verb, const std::string& target) const;
  // The verbs of the host routes that fit the target's path, as an Allow
  // field has them ("GET, HEAD"); empty when none fits.
  std::string AllowedFor(const std::string& target) const;

  HttpHandlerTable& handlers_;
  HandlerPool& pool_;
  mutable std::mutex mutex_;
  std::vector<HostRoute> routes_;  // guarded by mutex_
};

}  // namespace tarnwick::host
