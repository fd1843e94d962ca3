#include "entry/handler_gate.h"

namespace tarnwick::entry {

bool HandlerGate::Enter() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (revoked_) return false;
  ++inside_;
  return true;
}

void HandlerGate::Leave() {
  // Notified under the lock: the revoking thread may go on to free what the
  // calls used as soon as it sees nobody inside.
  std::lock_guard<std::mutex> lock(mutex_);
  if (--inside_ == 0) idle_.notify_all();
}

void HandlerGate::Revoke() {
  std::unique_lock<std::mutex> lock(mutex_);
  revoked_ = true;
  idle_.wait(lock, [this] { return inside_ == 0; });
}

bool HandlerGate::revoked() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return revoked_;
}

}  // namespace tarnwick::entry
