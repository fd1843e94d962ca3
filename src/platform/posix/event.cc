// Events on a mutex and condition variables (steady clock).
//
// Each waiting thread queues a node of its own. Set and Pulse release the
// nodes queued at that moment (all of them, or the oldest one for an
// auto-reset event), so a release reaches exactly the threads that were
// waiting, never one that comes later.
#include "platform/event.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tarnwick::platform {

namespace {

struct Waiter {
  std::condition_variable cv;
  bool released = false;
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
};

}  // namespace

struct Event::State {
  explicit State(EventReset reset, bool initially_signaled)
      : manual(reset == EventReset::kManual), signaled(initially_signaled) {}

  void Enqueue(Waiter* waiter) {
    waiter->prev = tail;
    if (tail != nullptr) {
      tail->next = waiter;
    } else {
      head = waiter;
    }
    tail = waiter;
  }

  void Unlink(Waiter* waiter) {
    if (waiter->prev != nullptr) {
      waiter->prev->next = waiter->next;
    } else {
      head = waiter->next;
    }
    if (waiter->next != nullptr) {
      waiter->next->prev = waiter->prev;
    } else {
      tail = waiter->prev;
    }
    waiter->prev = waiter->next = nullptr;
  }

  void Release(Waiter* waiter) {
    Unlink(waiter);
    waiter->released = true;
    waiter->cv.notify_one();
  }

  // Releases the waiters a signal reaches now; returns whether any was.
  bool ReleaseWaiters() {
    if (head == nullptr) return false;
    if (manual) {
      while (head != nullptr) Release(head);
    } else {
      Release(head);
    }
    return true;
  }

  std::mutex mu;
  const bool manual;
  bool signaled;
  Waiter* head = nullptr;
  Waiter* tail = nullptr;
};

Event::Event(EventReset reset, bool initially_signaled)
    : state_(new State(reset, initially_signaled)) {}

Event::~Event() { delete state_; }

void Event::Set() {
  std::lock_guard<std::mutex> lock(state_->mu);
  bool released = state_->ReleaseWaiters();
  // An auto-reset event that released a thread has reset itself.
  if (state_->manual || !released) state_->signaled = true;
}

void Event::Reset() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->signaled = false;
}

void Event::Pulse() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->ReleaseWaiters();
  state_->signaled = false;
}

WaitResult Event::Wait(uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(state_->mu);
  if (state_->signaled) {
    if (!state_->manual) state_->signaled = false;
    return WaitResult::kSignaled;
  }
  if (timeout_ms == 0) return WaitResult::kTimeout;

  Waiter waiter;
  state_->Enqueue(&waiter);
  if (timeout_ms == kInfinite) {
    waiter.cv.wait(lock, [&] { return waiter.released; });
    return WaitResult::kSignaled;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  if (waiter.cv.wait_until(lock, deadline, [&] { return waiter.released; })) {
    return WaitResult::kSignaled;
  }
  state_->Unlink(&waiter);
  return WaitResult::kTimeout;
}

}  // namespace tarnwick::platform
