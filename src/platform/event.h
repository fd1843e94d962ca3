// Events with Windows semantics.
//
// A manual-reset event stays signalled until Reset and releases every waiter.
// An auto-reset event releases one waiter and resets itself on that release;
// set while nobody waits, it stays signalled until one wait consumes it.
// Pulse releases the threads waiting at that moment (all of them for a
// manual-reset event, one for an auto-reset event) and leaves the event
// unsignalled; a thread that starts waiting after the pulse does not see it.
// Callers treat pulses as hints and re-check their own state after each wait.
#pragma once

#include <cstdint>

namespace tarnwick::platform {

inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

enum class EventReset { kManual, kAuto };

enum class WaitResult { kSignaled, kTimeout };

class Event {
 public:
  explicit Event(EventReset reset, bool initially_signaled = false);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  void Pulse();

  // Waits until the event releases this thread or `timeout_ms` passes
  // (kInfinite waits for ever).
  WaitResult Wait(uint32_t timeout_ms);

 private:
  struct State;
  State* state_;
};

}  // namespace tarnwick::platform
