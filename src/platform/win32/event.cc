// Events on Win32 event objects.
#include "platform/event.h"

#include <windows.h>

#include <cstdlib>

namespace tarnwick::platform {

struct Event::State {
  HANDLE handle;
};

Event::Event(EventReset reset, bool initially_signaled)
    : state_(new State{CreateEventW(nullptr, reset == EventReset::kManual ? TRUE : FALSE,
                                    initially_signaled ? TRUE : FALSE, nullptr)}) {
  // Without its event an owner would spin or never wake; nothing can go on.
  if (state_->handle == nullptr) std::abort();
}

Event::~Event() {
  CloseHandle(state_->handle);
  delete state_;
}

void Event::Set() { SetEvent(state_->handle); }

void Event::Reset() { ResetEvent(state_->handle); }

// Not PulseEvent, which Windows documents as unreliable.
void Event::Pulse() {
  SetEvent(state_->handle);
  ResetEvent(state_->handle);
}

WaitResult Event::Wait(uint32_t timeout_ms) {
  return WaitForSingleObject(state_->handle, timeout_ms) == WAIT_OBJECT_0 ? WaitResult::kSignaled
                                                                          : WaitResult::kTimeout;
}

}  // namespace tarnwick::platform
