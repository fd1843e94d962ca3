// A thread pool for long, blocking work items. An item never waits for a
// busy pool: when no idle thread can take it, a new thread starts (up to
// kMaxThreads; beyond that items queue). Threads idle for kIdleTimeout end.
// The pool lives as long as the process and is never destroyed, so no exit
// path waits for its threads.
#include "platform/thread_pool.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>

namespace tarnwick::platform {

namespace {

constexpr int kMaxThreads = 512;
constexpr auto kIdleTimeout = std::chrono::seconds(30);

struct WorkItem {
  WorkFunction work;
  void* context;
};

class Pool {
 public:
  SystemError Queue(WorkFunction work, void* context) {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(WorkItem{work, context});
    // Every queued item needs a thread that is free, or about to be.
    if (queue_.size() <= static_cast<size_t>(available_)) {
      wake_.notify_one();
      return kErrorSuccess;
    }
    if (threads_ >= kMaxThreads) return kErrorSuccess;
    SystemError error = StartThread();
    if (error != kErrorSuccess) {
      queue_.pop_back();
      return error;
    }
    return kErrorSuccess;
  }

 private:
  // Requires mu_ held.
  SystemError StartThread() {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) return FromErrno(rc);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    rc = pthread_create(&thread, &attr, &Pool::ThreadMain, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) return FromErrno(rc);
    ++threads_;
    ++available_;
    return kErrorSuccess;
  }

  static void* ThreadMain(void* arg) {
    static_cast<Pool*>(arg)->Run();
    return nullptr;
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (!queue_.empty()) {
        WorkItem item = queue_.front();
        queue_.pop_front();
        --available_;
        lock.unlock();
        item.work(item.context);
        lock.lock();
        ++available_;
        continue;
      }
      auto deadline = std::chrono::steady_clock::now() + kIdleTimeout;
      if (!wake_.wait_until(lock, deadline, [this] { return !queue_.empty(); })) break;
    }
    --available_;
    --threads_;
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<WorkItem> queue_;
  int threads_ = 0;
  int available_ = 0;  // threads not running an item: idle or just started
};

Pool& ThePool() {
  // Never destroyed: pool threads may still be running when the process ends.
  static Pool* pool = new Pool;
  return *pool;
}

}  // namespace

SystemError QueueLongWorkItem(WorkFunction work, void* context) {
  if (work == nullptr) return kErrorInvalidParameter;
  return ThePool().Queue(work, context);
}

}  // namespace tarnwick::platform
