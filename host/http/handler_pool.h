// HandlerPool: the threads on which the HTTP server calls handlers.
//
// Handlers may block for as long as they like (a relay waits for a remote
// server), so they never run on the threads that drive the sockets. The pool
// has a fixed number of threads of its own and one queue of tasks.
//
// Post is thread-safe. Close refuses new tasks and drops the ones that have
// not started (they are destroyed on the calling thread); Stop closes and
// then waits for the ones under way. Both may be called more than once, and
// the destructor calls Stop.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/thread.h"

namespace tarnwick::host {

class HandlerPool {
 public:
  HandlerPool() = default;
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Starts `threads` threads (at least one). False, with the reason in
  // `*error`, when a thread cannot be created; the pool is stopped then.
  bool Start(unsigned threads, std::string* error);

  // Queues `task`; false when the pool is not running (the task is dropped).
  bool Post(std::function<void()> task);

  void Close();
  void Stop();

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;  // guarded by mutex_
  bool running_ = false;                     // guarded by mutex_
  std::vector<platform::Thread> threads_;    // touched by Start and Stop only
};

}  // namespace tarnwick::host
