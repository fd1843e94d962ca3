// Threads on pthreads. Priorities map onto nice values of the thread, as far
// as the process may change them; real-time scheduling is never used.
#include "platform/thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tarnwick::platform {

namespace {

struct ThreadHandle {
  pthread_t thread;
};

void* RunBody(void* arg) {
  // The body is owned here so that a detached thread needs no one else.
  auto* body = static_cast<std::function<void()>*>(arg);
  (*body)();
  delete body;
  return nullptr;
}

// Windows priorities are relative to the process; so are these nice values.
int NiceDelta(ThreadPriority priority) {
  switch (priority) {
    case ThreadPriority::kLowest:
      return 10;
    case ThreadPriority::kTimeCritical:
      return -10;
    case ThreadPriority::kNormal:
      break;
  }
  return 0;
}

int ProcessNice() {
  static const int nice_value = [] {
    errno = 0;
    int value = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    return errno == 0 ? value : 0;
  }();
  return nice_value;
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
  if (joinable()) return kErrorInvalidParameter;
  auto* owned_body = new std::function<void()>(std::move(body));
  auto* handle = new ThreadHandle;
  int rc = pthread_create(&handle->thread, nullptr, RunBody, owned_body);
  if (rc != 0) {
    delete handle;
    delete owned_body;
    return FromErrno(rc);
  }
  handle_ = handle;
  return kErrorSuccess;
}

void Thread::Join() {
  auto* handle = static_cast<ThreadHandle*>(std::exchange(handle_, nullptr));
  pthread_join(handle->thread, nullptr);
  delete handle;
}

void Thread::Detach() {
  auto* handle = static_cast<ThreadHandle*>(std::exchange(handle_, nullptr));
  pthread_detach(handle->thread);
  delete handle;
}

void SetCurrentThreadPriority(ThreadPriority priority) {
  int target = ProcessNice() + NiceDelta(priority);
  if (target < -20) target = -20;
  if (target > 19) target = 19;
  // Raising the priority needs a privilege we usually lack; that is fine.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), target);
}

uint32_t CurrentThreadId() {
  static thread_local const uint32_t id = static_cast<uint32_t>(gettid());
  return id;
}

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

void SleepMs(uint32_t milliseconds) {
  timespec remaining{static_cast<time_t>(milliseconds / 1000),
                     static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

}  // namespace tarnwick::platform
