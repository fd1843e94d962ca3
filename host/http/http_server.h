// HttpServer: the host's HTTP/1.1 server, on which the plug-in's HTTP
// handlers and the host's own routes hang.
//
// Requests are routed as HttpRouter says (host routes first, exact ones
// before prefix ones, then the plug-in's handlers by name, else 404) and
// connections behave as HttpConnection says (keep-alive, bodies up to
// kHttpBodyLimit, 413 above).
// Handler and route calls run on threads of the server's own, which may
// block; the sockets run on other threads, so a handler that blocks holds
// up its own request only (and a handler thread).
//
// Start once; Stop (and the destructor) closes the listener and every
// connection and waits for the handler calls under way, so a handler that
// never returns keeps Stop waiting. Neither may be called from a handler.
// Handler calls that have not begun when Stop starts are not made.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/http/connection_set.h"
#include "host/http/handler_pool.h"
#include "host/http/http_limits.h"
#include "host/http/http_request_gate.h"
#include "host/http/http_route.h"
#include "host/http/http_router.h"
#include "host/http_handler_table.h"
#include "platform/thread.h"
#include "tarnwick/http_verb.h"

namespace tarnwick::host {

struct HttpServerOptions {
  unsigned handler_threads = kHttpHandlerThreads;
  unsigned socket_threads = kHttpSocketThreads;
  // How long a connection may wait for a request (tests shorten it).
  std::chrono::milliseconds idle_limit = kHttpIdleLimit;
  // Asked about every request before its body is read (http_request_gate.h);
  // empty: every request is served.
  HttpRequestGate gate;
};

class HttpServer {
 public:
  // `handlers` outlives the server.
  explicit HttpServer(HttpHandlerTable& handlers, unsigned handler_threads = kHttpHandlerThreads);
  HttpServer(HttpHandlerTable& handlers, const HttpServerOptions& options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // A route of the host's own for exactly `verb` and `path` (the target up
  // to its '?'), answered before the plug-in's handlers, on a handler
  // thread, with the request's verb, target and body. May be called at any
  // time; a route for the same verb and path is replaced.
  void AddRoute(http_verb verb, std::string path, HttpRoute route);
  // The same for every path that begins with `prefix`, after the exact
  // routes; of two prefixes that fit, the longer one answers.
  void AddPrefixRoute(http_verb verb, std::string prefix, HttpRoute route);

  // Listens on `endpoint` (port 0: any free port). False, with the reason
  // in `*error`, when it cannot, or when the server was started before.
  bool Start(const boost::asio::ip::tcp::endpoint& endpoint, std::string* error);

  // The port listened on; 0 before Start.
  uint16_t port() const { return port_.load(); }

  void Stop();

 private:
  void Accept();
  void StopLocked();  // requires state_mutex_

  const HttpServerOptions options_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;  // on its own strand
  boost::asio::steady_timer retry_timer_;    // on the acceptor's strand
  HandlerPool pool_;
  HttpRouter router_;
  ConnectionSet connections_;
  std::atomic<uint16_t> port_{0};

  std::mutex state_mutex_;  // serialises Start and Stop
  enum class State { kNew, kRunning, kStopped };
  State state_ = State::kNew;  // guarded by state_mutex_
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
      work_;                                  // guarded by state_mutex_
  std::vector<platform::Thread> io_threads_;  // guarded by state_mutex_
};

}  // namespace tarnwick::host
