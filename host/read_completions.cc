/*
 * Keeps one sink per outstanding read in a map under a mutex: Expect adds it, and either Cancel or
 * Complete removes it, whichever gets the lock first.
 */
#include "host/read_completions.h"

#include <utility>

namespace tarnwick::host {

Status ReadCompletionTable::Expect(HostReadRequest* request, ReadCompletionSink sink) {
  if (request == nullptr || !sink) return kStatusInvalidParameter;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!waiters_.emplace(request, std::move(sink)).second) return kStatusInvalidParameter;
  return kStatusSuccess;
}

bool ReadCompletionTable::Cancel(HostReadRequest* request) {
  std::lock_guard<std::mutex> lock(mutex_);
  // False can also mean that Complete has already taken the sink and is about to call it on
  // another thread.
  return waiters_.erase(request) != 0;
}

Status ReadCompletionTable::Complete(HostReadRequest* request, const StatusBlock* status,
                                     const void* data) {
  ReadCompletionSink sink;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A null status is refused like an unknown request, and a registration for that request stays
    // in place.
    auto it = status != nullptr ? waiters_.find(request) : waiters_.end();
    if (it == waiters_.end()) {
      ++stray_;
      return kStatusInvalidParameter;
    }
    // Taken out under the lock, so a second completion finds nothing. The sink then runs unlocked
    // and may itself call Expect or Cancel.
    sink = std::move(it->second);
    waiters_.erase(it);
  }
  ReadOutcome outcome;
  outcome.status = status->status;
  outcome.length = status->length;
  outcome.has_data = data != nullptr;
  outcome.pointer = data;
  if (data != nullptr && status->length != 0) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    outcome.data.assign(bytes, bytes + status->length);
  }
  sink(std::move(outcome));
  return kStatusSuccess;
}

std::size_t ReadCompletionTable::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiters_.size();
}

uint64_t ReadCompletionTable::stray_completions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stray_;
}

}  // namespace tarnwick::host
