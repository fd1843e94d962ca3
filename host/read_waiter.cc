/*
 * Passes one read outcome from the completing thread to the waiting one through a State that the
 * sink and the waiter share.
 */
#include "host/read_waiter.h"

#include <utility>

namespace tarnwick::host {

ReadWaiter::ReadWaiter() : state_(std::make_shared<State>()) {}

ReadCompletionSink ReadWaiter::sink() const {
  std::shared_ptr<State> state = state_;
  return [state](ReadOutcome&& outcome) {
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->outcome = std::move(outcome);
      state->done = true;
    }
    state->done_changed.notify_all();
  };
}

bool ReadWaiter::Wait(std::chrono::milliseconds timeout, ReadOutcome* outcome) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  // The predicate is tested before sleeping, so an outcome that arrived before Wait began is not
  // missed.
  if (!state_->done_changed.wait_for(lock, timeout, [this] { return state_->done; })) return false;
  *outcome = state_->outcome;
  return true;
}

}  // namespace tarnwick::host
