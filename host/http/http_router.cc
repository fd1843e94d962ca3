#include "host/http/http_router.h"

#include <string_view>
#include <utility>

#include "host/http/handler_pool.h"
#include "host/http/http_exchange.h"

namespace tarnwick::host {

void HttpRouter::AddRoute(http_verb verb, std::string path, std::function<HttpAnswer()> answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (HostRoute& route : routes_) {
    if (route.verb == verb && route.path == path) {
      route.answer = std::move(answer);
      return;
    }
  }
  routes_.push_back(HostRoute{verb, std::move(path), std::move(answer)});
}

std::function<HttpAnswer()> HttpRouter::FindRoute(http_verb verb, const std::string& target) const {
  const std::string_view path = std::string_view(target).substr(0, target.find('?'));
  std::lock_guard<std::mutex> lock(mutex_);
  for (const HostRoute& route : routes_) {
    if (route.verb == verb && route.path == path) return route.answer;
  }
  return nullptr;
}

void HttpRouter::Route(std::shared_ptr<HttpExchange> exchange) {
  try {
    if (std::function<HttpAnswer()> answer = FindRoute(exchange->verb(), exchange->target())) {
      pool_.Post([answer = std::move(answer), exchange] {
        try {
          const HttpAnswer a = answer();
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
