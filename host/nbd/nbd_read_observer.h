// NbdReadObserver: told of every NBD read that an export handed to its
// provider, once its reply is ready and before the reply is sent, so that a
// figure asked for after the client has its data counts the read.
//
// Reads answered without the provider (past the end, too long, of length 0,
// writes and other commands) are not reported. OnNbdRead may be called on
// any thread, for many reads at once, and must not block.
#pragma once

#include <chrono>
#include <cstdint>

namespace tarnwick::host {

class NbdReadObserver {
 public:
  // A read of `length` bytes ended; `ok` when it is answered with its data,
  // not an error; `took` from the request's arrival to its reply.
  virtual void OnNbdRead(uint32_t length, bool ok, std::chrono::nanoseconds took) = 0;

 protected:
  ~NbdReadObserver() = default;
};

namespace nbd {

// The clock of one read for its export's observer (none: nothing is timed).
class ObservedRead {
 public:
  explicit ObservedRead(NbdReadObserver* observer)
      : observer_(observer),
        start_(observer != nullptr ? std::chrono::steady_clock::now()
                                   : std::chrono::steady_clock::time_point()) {}

  void Report(uint32_t length, bool ok) const {
    if (observer_ == nullptr) return;
    observer_->OnNbdRead(length, ok,
                         std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now() - start_));
  }

 private:
  NbdReadObserver* const observer_;
  const std::chrono::steady_clock::time_point start_;
};

}  // namespace nbd
}  // namespace tarnwick::host
