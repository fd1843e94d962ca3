/*
 * Recycles reply buffers by rounded capacity. Take hands out a kept buffer or allocates one, and
 * the deleter in the returned pointer brings it back through Give, which keeps or frees it.
 */
#include "host/nbd/reply_buffers.h"

#include <new>

namespace tarnwick::host::nbd {

void ReplyBuffers::Return::operator()(uint8_t* bytes) const {
  if (bytes == nullptr) return;
  if (pool == nullptr) {
    delete[] bytes;
    return;
  }
  pool->Give(bytes, capacity);
}

ReplyBuffers& ReplyBuffers::Shared() {
  // Never destroyed: replies may still be freed while the process ends.
  static ReplyBuffers* const pool = new ReplyBuffers;
  return *pool;
}

ReplyBuffers::~ReplyBuffers() {
  for (auto& [capacity, buffers] : kept_) {
    for (uint8_t* bytes : buffers) delete[] bytes;
  }
}

ReplyBuffers::Buffer ReplyBuffers::Take(size_t length) {
  // Rounds up to whole granules: 131072 stays as it is, 131073 becomes 262144, and 0 stays 0.
  const size_t capacity = (length + kGranule - 1) / kGranule * kGranule;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = kept_.find(capacity);
    if (it != kept_.end() && !it->second.empty()) {
      uint8_t* bytes = it->second.back();
      it->second.pop_back();
      kept_bytes_ -= capacity;
      return Buffer(bytes, Return{this, capacity});
    }
  }
  // Null on failure instead of an exception; capacity 0 still allocates one byte, so null means
  // only that memory ran out.
  uint8_t* bytes = new (std::nothrow) uint8_t[capacity == 0 ? 1 : capacity];
  return Buffer(bytes, Return{this, capacity});
}

void ReplyBuffers::Give(uint8_t* bytes, size_t capacity) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (kept_bytes_ + capacity <= kMaxKeptBytes) {
      kept_[capacity].push_back(bytes);
      kept_bytes_ += capacity;
      return;
    }
  }
  // Reached when keeping the buffer would exceed the limit; freed after the lock is released.
  delete[] bytes;
}

size_t ReplyBuffers::kept_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return kept_bytes_;
}

}  // namespace tarnwick::host::nbd
