// OutstandingReads: counts the reads the NBD server has handed on and not
// yet seen finish, so that stopping can wait until none is left (after which
// no completion can reach the server any more).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tarnwick::host::nbd {

class OutstandingReads {
 public:
  void Add() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
  }

  // The last thing a finished read does with the server.
  void Done() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--count_ == 0) idle_.notify_all();
  }

  void WaitIdle() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return count_ == 0; });
  }

  uint64_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  uint64_t count_ = 0;  // guarded by mutex_
};

}  // namespace tarnwick::host::nbd
