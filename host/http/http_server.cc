#include "host/http/http_server.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <utility>

#include "host/http/http_connection.h"
#include "platform/socket_options.h"

namespace tarnwick::host {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::chrono::milliseconds kAcceptRetryDelay(100);

}  // namespace

HttpServer::HttpServer(HttpHandlerTable& handlers, unsigned handler_threads)
    : HttpServer(handlers, [handler_threads] {
        HttpServerOptions options;
        options.handler_threads = handler_threads;
        return options;
      }()) {}

// The timer takes the acceptor's strand, so accept and retry callbacks never run at the same time
// and need no lock.
HttpServer::HttpServer(HttpHandlerTable& handlers, const HttpServerOptions& options)
    : options_(options),
      acceptor_(asio::make_strand(io_)),
      retry_timer_(acceptor_.get_executor()),
      router_(handlers, pool_) {}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::AddRoute(http_verb verb, std::string path, HttpRoute route) {
  router_.AddRoute(verb, std::move(path), std::move(route));
}

void HttpServer::AddPrefixRoute(http_verb verb, std::string prefix, HttpRoute route) {
  router_.AddPrefixRoute(verb, std::move(prefix), std::move(route));
}

bool HttpServer::Start(const tcp::endpoint& endpoint, std::string* error) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (state_ != State::kNew) {
    *error = "the server was started before";
    return false;
  }
  error_code ec;
  const char* step = "open";
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) {
    step = "bind";
    // A restarted host finds its port free while old connections linger.
    if (const int code = platform::AllowListenerRestart(acceptor_.native_handle())) {
      ec.assign(code, boost::system::system_category());
    }
    if (!ec) acceptor_.bind(endpoint, ec);
  }
  if (!ec) {
    step = "listen";
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  }
  tcp::endpoint local;
  if (!ec) {
    step = "listen";
    local = acceptor_.local_endpoint(ec);
  }
  if (ec) {
    *error = std::string("cannot ") + step + ": " + ec.message();
    // The message is built first because close overwrites ec. state_ is still kNew, so a later
    // Start is not turned away.
    acceptor_.close(ec);
    return false;
  }
  if (!pool_.Start(options_.handler_threads, error)) {
    acceptor_.close(ec);
    return false;
  }
  state_ = State::kRunning;
  // Without this guard run() could return at once, as nothing is queued yet.
  work_.emplace(io_.get_executor());
  const unsigned socket_threads = options_.socket_threads == 0 ? 1 : options_.socket_threads;
  for (unsigned i = 0; i < socket_threads; ++i) {
    platform::Thread thread;
    const platform::SystemError failed = thread.Start([this] {
      // Handlers do not throw; should one, the thread carries on serving.
      for (;;) {
        try {
          io_.run();
          return;
        } catch (...) {
        }
      }
    });
    if (failed != 0) {
      *error = "cannot start a socket thread (system error " + std::to_string(failed) + ")";
      break;
    }
    io_threads_.push_back(std::move(thread));
  }
  // state_ is already kRunning, so StopLocked does the full teardown, joining the threads that did
  // start.
  if (io_threads_.size() != socket_threads) {
    StopLocked();
    return false;
  }
  // Taken from the bound socket, so that a request for port 0 yields the port the system picked.
  port_.store(local.port());
  asio::post(acceptor_.get_executor(), [this] { Accept(); });
  return true;
}

void HttpServer::Accept() {
  acceptor_.async_accept(
      asio::make_strand(io_), [this](const error_code& error, tcp::socket socket) {
        if (error == asio::error::operation_aborted || !acceptor_.is_open()) return;
        if (!error) {
          try {
            error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            auto connection =
                std::make_shared<HttpConnection>(std::move(socket), router_, options_.idle_limit,
                                                 &options_.gate);
            if (connections_.Add(connection)) connection->Start();
          } catch (...) {
            // Out of memory: this client is dropped, the next one may fare better.
          }
        }
        if (!error) return Accept();
        // Out of descriptors, say: try again a little later instead of spinning.
        retry_timer_.expires_after(kAcceptRetryDelay);
        retry_timer_.async_wait([this](const error_code& e) {
          if (!e && acceptor_.is_open()) Accept();
        });
      });
}

void HttpServer::Stop() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  StopLocked();
}

void HttpServer::StopLocked() {
  // Stopping a server that never ran still marks it stopped, which makes a later Start fail.
  if (state_ != State::kRunning) {
    state_ = State::kStopped;
    return;
  }
  state_ = State::kStopped;
  // No handler call begins from now on.
  pool_.Close();
  // No new connections, and the open ones are closed, so that the socket
  // threads run out of work once the handlers are done.
  asio::post(acceptor_.get_executor(), [this] {
    // Runs on the strand that the acceptor and timer share; work_ is still held when this is
    // posted, so the socket threads are there to run it.
    error_code ignored;
    acceptor_.close(ignored);
    retry_timer_.cancel();
  });
  connections_.CloseAll();
  pool_.Stop();
  // Released after the pool has stopped, so the socket threads outlast the last handler call;
  // run() then returns once the remaining work is done.
  work_.reset();
  for (platform::Thread& thread : io_threads_) thread.Join();
  io_threads_.clear();
}

}  // namespace tarnwick::host
