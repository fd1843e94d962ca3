#include "host/nbd/read_workers.h"

#include <utility>

namespace tarnwick::host::nbd {

ReadWorkers::~ReadWorkers() { Shutdown(); }

void ReadWorkers::Start(unsigned count) {
  if (count == 0) count = 1;
  threads_.reserve(count);
  for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { Run(); });
}

bool ReadWorkers::Post(Task task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

void ReadWorkers::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  // Without threads (never started) the queue is empty: Post needs Start
  // first to be useful, and tasks posted before Start run here.
  std::deque<Task> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    left.swap(queue_);
  }
  for (Task& task : left) task();
}

void ReadWorkers::Run() {
  for (;;) {
    Task task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Queued tasks still run after Shutdown began; the thread ends once
      // none is left.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

}  // namespace tarnwick::host::nbd
