/*
 * Chooses a host route or a plug-in handler for a request and queues the call on the handler pool.
 * Route looks up on the calling thread and takes copies, so the queued call needs neither the
 * route list nor its lock. Each queued call also holds the exchange by shared pointer, which keeps
 * the target and body views valid until the call ends.
 */
#include "host/http/http_router.h"

#include <cstddef>
#include <string_view>
#include <utility>

#include "host/http/handler_pool.h"
#include "host/http/http_exchange.h"

namespace tarnwick::host {

void HttpRouter::AddRoute(http_verb verb, std::string path, HttpRoute route) {
  Add(HostRoute{verb, false, std::move(path), std::move(route)});
}

void HttpRouter::AddPrefixRoute(http_verb verb, std::string prefix, HttpRoute route) {
  Add(HostRoute{verb, true, std::move(prefix), std::move(route)});
}

void HttpRouter::Add(HostRoute route) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (HostRoute& known : routes_) {
    // The prefix flag is part of the key, so an exact route and a prefix route may share one path.
    if (known.verb == route.verb && known.prefix == route.prefix && known.path == route.path) {
      known.route = std::move(route.route);
      return;
    }
  }
  routes_.push_back(std::move(route));
}

HttpRoute HttpRouter::FindRoute(http_verb verb, const std::string& target) const {
  // Without a '?' find gives npos and substr takes the whole target; "/a/b?x=1" gives "/a/b".
  const std::string_view path = std::string_view(target).substr(0, target.find('?'));
  std::lock_guard<std::mutex> lock(mutex_);
  const HostRoute* best = nullptr;
  for (const HostRoute& route : routes_) {
    if (route.verb != verb) continue;
    if (!route.prefix) {
      if (route.path == path) return route.route;
    } else if (path.substr(0, route.path.size()) == route.path &&
               (best == nullptr || route.path.size() > best->path.size())) {
      best = &route;
    }
  }
  // Copied while the lock is held, since best points into routes_, which Add may change or
  // reallocate.
  return best != nullptr ? best->route : nullptr;
}

void HttpRouter::Route(std::shared_ptr<HttpExchange> exchange) {
  try {
    if (HttpRoute route = FindRoute(exchange->verb(), exchange->target())) {
      pool_.Post([route = std::move(route), exchange] {
        try {
          std::size_t length = 0;
          const char* body = static_cast<const char*>(exchange->GetBody(&length));
          const HttpAnswer a =
              route(HttpRouteRequest{exchange->verb(), exchange->target(), {body, length}});
          // A status such as 600 is refused before the answer is claimed, so the 500 can still go
          // out; after a claim the fallback does nothing.
          if (!exchange->Respond(a.status, a.content_type.c_str(), a.body.data(), a.body.size())) {
            exchange->AnswerIfUnanswered(500);
          }
        } catch (...) {
          exchange->AnswerIfUnanswered(500);
        }
      });
      return;
    }
    HttpHandler handler = handlers_.Find(exchange->target().data(), exchange->target().size());
    if (!handler) return exchange->AnswerIfUnanswered(404);
    pool_.Post([handler = std::move(handler), exchange] {
      bool handled = false;
      try {
        handled = handler(exchange.get(), exchange->verb(), exchange->target().c_str(),
                          exchange->target().size());
      } catch (...) {
        // A plug-in's exception is its bug; the server and the client go on.
        handled = true;
      }
      exchange->AnswerIfUnanswered(handled ? 500 : 404);
    });
  } catch (...) {
    // Out of memory: the exchange closes its connection when it goes.
  }
}

}  // namespace tarnwick::host
