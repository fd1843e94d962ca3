#include "host/http/http_router.h"

#include <cstddef>
#include <iterator>
#include <string_view>
#include <utility>

#include <boost/beast/http/verb.hpp>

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

namespace {

std::string_view PathOf(const std::string& target) {
  return std::string_view(target).substr(0, target.find('?'));
}

bool Fits(bool prefix, const std::string& route_path, std::string_view path) {
  return prefix ? path.substr(0, route_path.size()) == route_path : route_path == path;
}

}  // namespace

HttpRoute HttpRouter::FindRoute(http_verb verb, const std::string& target) const {
  const std::string_view path = PathOf(target);
  std::lock_guard<std::mutex> lock(mutex_);
  const HostRoute* best = nullptr;
  for (const HostRoute& route : routes_) {
    if (route.verb != verb) continue;
    if (!route.prefix) {
      if (route.path == path) return route.route;
    } else if (Fits(true, route.path, path) &&
               (best == nullptr || route.path.size() > best->path.size())) {
      best = &route;
    }
  }
  return best != nullptr ? best->route : nullptr;
}

std::string HttpRouter::AllowedFor(const std::string& target) const {
  const std::string_view path = PathOf(target);
  bool allowed[static_cast<size_t>(http_verb::unlink) + 1] = {};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const HostRoute& route : routes_) {
      const auto verb = static_cast<size_t>(route.verb);
      if (verb < std::size(allowed) && Fits(route.prefix, route.path, path)) allowed[verb] = true;
    }
  }
  // GET routes answer HEAD too.
  allowed[static_cast<size_t>(http_verb::head)] |= allowed[static_cast<size_t>(http_verb::get)];
  std::string allow;
  for (size_t verb = 1; verb < std::size(allowed); ++verb) {
    if (!allowed[verb]) continue;
    if (!allow.empty()) allow += ", ";
    const auto beast_verb = static_cast<boost::beast::http::verb>(verb);
    allow += std::string(boost::beast::http::to_string(beast_verb));
  }
  return allow;
}

void HttpRouter::Route(std::shared_ptr<HttpExchange> exchange) {
  try {
    HttpRoute route = FindRoute(exchange->verb(), exchange->target());
    if (!route && exchange->verb() == http_verb::head) {
      route = FindRoute(http_verb::get, exchange->target());
    }
    if (route) {
      pool_.Post([route = std::move(route), exchange] {
        try {
          std::size_t length = 0;
          const char* body = static_cast<const char*>(exchange->GetBody(&length));
          const HttpAnswer a =
              route(HttpRouteRequest{exchange->verb(), exchange->target(), {body, length}});
          if (!exchange->RespondWith(a)) {
            exchange->AnswerIfUnanswered(500);
          }
        } catch (...) {
          exchange->AnswerIfUnanswered(500);
        }
      });
      return;
    }
    HttpHandler handler = handlers_.Find(exchange->target().data(), exchange->target().size());
    if (!handler) {
      // A path of the host's own asked with a verb it does not take.
      const std::string allow = AllowedFor(exchange->target());
      return exchange->AnswerIfUnanswered(allow.empty() ? 404 : 405, allow);
    }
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
