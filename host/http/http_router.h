// HttpRouter: decides who answers a request, and calls them on the handler
// threads.
//
// In this order:
//   1. a host route whose verb equals the request's and whose path equals
//      the target up to its '?' (GET /host/status also answers
//      GET /host/status?x=1, not GET /host/status/x);
//   2. the plug-in handler that HttpHandlerTable finds for the target: the
//      one whose name follows the leading slash and is followed by the end
//      of the target, '/' or '?' (names hold neither '/' nor '?', so at most
//      one name fits);
//   3. anything else: 404, answered at once.
// A handler gets the session, the verb, the target (zero-terminated) and
// its length. When it returns false without an answer the request gets 404;
// when it returns true without one, or throws, 500 (a handler that has
// answered keeps its answer). A route that throws gets 500 too.
//
// AddRoute and Route are thread-safe. A route added for a verb and path that
// has one replaces it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/http/http_answer.h"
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

  void AddRoute(http_verb verb, std::string path, std::function<HttpAnswer()> answer);

  // Answers the exchange or hands it to a handler thread. When the handler
  // threads have stopped, the exchange is dropped (which closes its
  // connection).
  void Route(std::shared_ptr<HttpExchange> exchange);

 private:
  struct HostRoute {
    http_verb verb;
    std::string path;
    std::function<HttpAnswer()> answer;
  };

  std::function<HttpAnswer()> FindRoute(http_verb verb, const std::string& target) const;

  HttpHandlerTable& handlers_;
  HandlerPool& pool_;
  mutable std::mutex mutex_;
  std::vector<HostRoute> routes_;  // guarded by mutex_
};

}  // namespace tarnwick::host
