// ReadWaiter: a thread that starts a host read waits here for its outcome.
//
// Its sink may be handed to ReadCompletionTable::Expect and called once, on
// any thread, also before Wait starts; the sink keeps the shared state alive,
// so a completion that arrives after the waiter is gone does no harm.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "host/read_outcome.h"

namespace tarnwick::host {

class ReadWaiter {
 public:
  ReadWaiter();

  ReadCompletionSink sink() const;

  // True, with the outcome, once the completion has come; false when it does
  // not come within `timeout`.
  bool Wait(std::chrono::milliseconds timeout, ReadOutcome* outcome);

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;    // guarded by mutex
    ReadOutcome outcome;  // guarded by mutex
  };

  std::shared_ptr<State> state_;
};

}  // namespace tarnwick::host
