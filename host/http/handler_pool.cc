/*
 * Runs queued tasks on a fixed set of threads. Post appends a task and wakes one worker; each
 * worker loops in Run, taking the oldest task and calling it with the mutex released. Clearing
 * running_ sends the workers out of that loop, and Stop then joins them.
 */
#include "host/http/handler_pool.h"

#include <utility>

namespace tarnwick::host {

HandlerPool::~HandlerPool() { Stop(); }

bool HandlerPool::Start(unsigned threads, std::string* error) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // After Close alone, threads_ still holds unjoined threads, so a new Start is refused until
    // Stop has run.
    if (running_ || !threads_.empty()) {
      *error = "the handler threads run already";
      return false;
    }
    // Set before any thread exists, since a worker that finds it false returns at once.
    running_ = true;
  }
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) {
    platform::Thread thread;
    const platform::SystemError failed = thread.Start([this] { Run(); });
    if (failed != 0) {
      *error = "cannot start a handler thread (system error " + std::to_string(failed) + ")";
      Stop();
      return false;
    }
    threads_.push_back(std::move(thread));
  }
  return true;
}

bool HandlerPool::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return false;
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

void HandlerPool::Stop() {
  Close();
  for (platform::Thread& thread : threads_) thread.Join();
  threads_.clear();
}

void HandlerPool::Close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    // Swapped out so that the tasks are destroyed after the mutex is released; a destructor that
    // called Post would otherwise deadlock.
    dropped.swap(tasks_);
  }
  wake_.notify_all();
  // The dropped tasks own sessions; they go before the wait so that nothing
  // they hold keeps a connection waiting on a handler that will never run.
  dropped.clear();
}

void HandlerPool::Run() {
  for (;;) {
    // Declared inside the loop, so whatever a task holds is released before the worker waits
    // again.
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return !running_ || !tasks_.empty(); });
      // Tested before the queue is touched: a stopping pool starts no further task.
      if (!running_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

}  // namespace tarnwick::host
