// Threads, their priorities and ids.
//
// Thread runs one function on a new system thread. Priorities are those of
// Windows; elsewhere they are applied on a best-effort basis (a refused change
// is ignored).
#pragma once

#include <cstdint>
#include <functional>

#include "platform/error.h"

namespace tarnwick::platform {

enum class ThreadPriority {
  kLowest,        // THREAD_PRIORITY_LOWEST
  kNormal,        // THREAD_PRIORITY_NORMAL
  kTimeCritical,  // THREAD_PRIORITY_TIME_CRITICAL
};

class Thread {
 public:
  Thread() = default;
  // A thread still joinable at destruction is detached, never joined.
  ~Thread();
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts `body` on a new thread with the default stack size. Returns 0, or
  // the system error that kept the thread from being created (the Thread then
  // stays empty and `body` never runs). A Thread that is still joinable
  // refuses with kErrorInvalidParameter.
  SystemError Start(std::function<void()> body);

  bool joinable() const { return handle_ != nullptr; }
  // Waits for the thread to end. Requires joinable().
  void Join();
  // Lets the thread run on by itself (its handle is closed at once).
  void Detach();

 private:
  void* handle_ = nullptr;
};

// Changes the calling thread's priority; failures are ignored.
void SetCurrentThreadPriority(ThreadPriority priority);

// The calling thread's system id (GetCurrentThreadId, or the kernel's tid).
uint32_t CurrentThreadId();

// The process id.
uint32_t CurrentProcessId();

// Sleeps for at least `milliseconds`.
void SleepMs(uint32_t milliseconds);

// A processor pause hint for spin loops (YieldProcessor).
void CpuPause();

}  // namespace tarnwick::platform
