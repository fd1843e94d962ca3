// ReadWorkers: the NBD server's own threads for IDataProvider::Read, which
// may block its calling thread for a long time; the threads that run the
// sockets never call it.
//
// Every task that Post accepts runs exactly once, also when Shutdown comes
// first: Shutdown refuses new tasks, lets the threads run what is queued,
// and joins them. Tasks run in the order they were posted, several at once.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnwick::host::nbd {

class ReadWorkers {
 public:
  using Task = std::function<void()>;

  ReadWorkers() = default;
  ~ReadWorkers();
  ReadWorkers(const ReadWorkers&) = delete;
  ReadWorkers& operator=(const ReadWorkers&) = delete;

  // Starts `count` threads (at least one). Once only.
  void Start(unsigned count);

  // Queues `task`. False once Shutdown has begun: the task is dropped unrun.
  bool Post(Task task);

  // Refuses new tasks, runs those queued, joins the threads. Not from a task.
  void Shutdown();

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> queue_;  // guarded by mutex_
  bool stopping_ = false;   // guarded by mutex_
  std::vector<std::thread> threads_;
};

}  // namespace tarnwick::host::nbd
