// ReadWorkers: the NBD server's own threads for IDataProvider::Read, which
// may block its calling thread for a long time.
//
// A read may also run on the socket thread that took it: the cache answers
// most reads before Read returns, and running them there saves two thread
// hand-offs per read. Since any read can block (for a block that another
// read is fetching), only a few run so at a time (TryEnterInline), which
// leaves socket threads free; the others go to these threads.
//
// Every task that Post accepts runs exactly once, also when Shutdown comes
// first: Shutdown refuses new tasks, lets the threads run what is queued,
// and joins them. Tasks run in the order they were posted, several at once.
#pragma once

#include <atomic>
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

  // At most `limit` reads on socket threads at a time (0: none). Before
  // Start.
  void SetInlineLimit(unsigned limit) { inline_limit_ = limit; }
  // True when the caller may run one read itself; it then calls LeaveInline
  // once the read's Read call has returned.
  bool TryEnterInline() {
    unsigned running = inline_running_.load(std::memory_order_relaxed);
    while (running < inline_limit_) {
      if (inline_running_.compare_exchange_weak(running, running + 1,
                                                std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }
  void LeaveInline() { inline_running_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> queue_;  // guarded by mutex_
  bool stopping_ = false;   // guarded by mutex_
  std::vector<std::thread> threads_;
  unsigned inline_limit_ = 0;
  std::atomic<unsigned> inline_running_{0};
};

}  // namespace tarnwick::host::nbd
