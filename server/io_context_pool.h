// The server's I/O threads: one single-threaded I/O context per thread.
//
// A connection lives on one context, picked in turn as connections come, so
// its reads, writes and timers all complete on one thread and never wake
// another; nothing is shared between the contexts but what ServerContext
// shares (itself safe from any thread). Handlers posted to a context from
// another thread (a push, say) run on that context's thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace tarnwick::server {

class IoContextPool {
 public:
  // `threads` contexts, at least one.
  explicit IoContextPool(unsigned threads);
  // The first context goes first: its pending accept holds a socket of
  // another context, which must outlive it.
  ~IoContextPool();
  IoContextPool(const IoContextPool&) = delete;
  IoContextPool& operator=(const IoContextPool&) = delete;

  // The first context: the listener's and the broadcaster's.
  boost::asio::io_context& first() { return *contexts_.front(); }
  // The context for the next connection. Any thread.
  boost::asio::io_context& next();

  // Runs every context, each on a thread of its own (the first on the
  // calling thread), until Stop; then joins the other threads.
  void Run();
  // Makes every context stop soon. Any thread, also before Run.
  void Stop();

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  // Keeps a context that has no connection yet from running out of work.
  std::vector<WorkGuard> guards_;
  std::atomic<size_t> next_{0};
};

}  // namespace tarnwick::server
