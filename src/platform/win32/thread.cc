// Threads on CreateThread and the Win32 priorities.
#include "platform/thread.h"

#include <windows.h>

#include <utility>

namespace tarnwick::platform {

namespace {

// CreateThread takes one untyped argument, so Start passes a heap copy of the callable through it
// and this function becomes its owner.
DWORD WINAPI RunBody(void* arg) {
  // The body is owned here so that a detached thread needs no one else.
  auto* body = static_cast<std::function<void()>*>(arg);
  (*body)();
  // Deleted after the call and on the new thread, so the objects captured by the body are
  // destroyed there.
  delete body;
  return 0;
}

int Win32Priority(ThreadPriority priority) {
  switch (priority) {
    case ThreadPriority::kLowest:
      return THREAD_PRIORITY_LOWEST;
    case ThreadPriority::kTimeCritical:
      return THREAD_PRIORITY_TIME_CRITICAL;
    case ThreadPriority::kNormal:
      break;
  }
  return THREAD_PRIORITY_NORMAL;
}

}  // namespace

Thread::~Thread() {
  if (joinable()) Detach();
}

Thread::Thread(Thread&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    if (joinable()) Detach();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

SystemError Thread::Start(std::function<void()> body) {
  // A second start on a joinable object is refused, because it would overwrite the handle still
  // held.
  if (joinable()) return kErrorInvalidParameter;
  auto* owned_body = new std::function<void()>(std::move(body));
  HANDLE handle = CreateThread(nullptr, 0, RunBody, owned_body, 0, nullptr);
  if (handle == nullptr) {
    // The error is read before the delete, which could change the thread's last error. RunBody
    // will not run now, so the body is freed here.
    SystemError error = GetLastError();
    delete owned_body;
    return error;
  }
  handle_ = handle;
  return kErrorSuccess;
}

void Thread::Join() {
  // The member is cleared first, so the handle closed below does not stay behind in the object.
  HANDLE handle = std::exchange(handle_, nullptr);
  WaitForSingleObject(handle, INFINITE);
  CloseHandle(handle);
}

// Closing the handle does not stop the thread, which runs on and frees its own body.
void Thread::Detach() { CloseHandle(std::exchange(handle_, nullptr)); }

void SetCurrentThreadPriority(ThreadPriority priority) {
  SetThreadPriority(GetCurrentThread(), Win32Priority(priority));
}

uint32_t CurrentThreadId() { return GetCurrentThreadId(); }

uint32_t CurrentProcessId() { return GetCurrentProcessId(); }

void SleepMs(uint32_t milliseconds) { Sleep(milliseconds); }

void CpuPause() { YieldProcessor(); }

}  // namespace tarnwick::platform
