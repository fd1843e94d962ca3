// HandlerGate: the token shared by the HTTP handlers the plug-in object
// leaves with its host. The host keeps copies of the handlers and has no call
// that withdraws them, so each copy holds the gate and passes it on every
// call; once the object's teardown has revoked the gate, a handler answers
// "not handled" without touching the object.
//
// Revoke waits for the calls that passed the gate before it to leave, so
// that no call runs on into a freed object. A call may not revoke its own
// gate. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tarnwick::entry {

class HandlerGate {
 public:
  HandlerGate() = default;
  HandlerGate(const HandlerGate&) = delete;
  HandlerGate& operator=(const HandlerGate&) = delete;

  // True when the call may go on; it must Leave then. False once revoked.
  bool Enter();
  void Leave();
  // After this, Enter answers false; returns when no call is inside.
  void Revoke();
  bool revoked() const;

  // Enter and Leave for one scope.
  class Pass {
   public:
    explicit Pass(HandlerGate& gate) : gate_(gate), entered_(gate.Enter()) {}
    ~Pass() {
      if (entered_) gate_.Leave();
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    explicit operator bool() const { return entered_; }

   private:
    HandlerGate& gate_;
    const bool entered_;
  };

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  uint32_t inside_ = 0;   // guarded by mutex_
  bool revoked_ = false;  // guarded by mutex_
};

}  // namespace tarnwick::entry
