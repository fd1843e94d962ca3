// CallbackBuffers: the buffers a host hands to one plug-in callback call
// through its allocator callable.
//
// The plug-in asks the allocator for its output buffers (and, for a channel
// request in the waiting form, from one of its own I/O threads before the
// call returns), and the host reads them after the call. Every buffer lives
// until this object is destroyed, so the host frees nothing by hand.
// Allocate is thread-safe and throws nothing; the allocator callable refers
// to this object and must not be called after it is gone.
#pragma once

#include <cstddef>
#include <mutex>

#include "tarnwick/callbacks.h"

namespace tarnwick::host {

class CallbackBuffers {
 public:
  CallbackBuffers() = default;
  ~CallbackBuffers();
  CallbackBuffers(const CallbackBuffers&) = delete;
  CallbackBuffers& operator=(const CallbackBuffers&) = delete;

  // A buffer of `bytes` bytes (at least one byte is reserved, so a request
  // for none still gets a distinct pointer), aligned as malloc aligns; null
  // when memory is short or refusal was asked for.
  void* Allocate(std::size_t bytes);

  // An allocator callable that calls Allocate on this object.
  Allocator MakeAllocator();

  // From now on every allocation gives null: how a host that is out of
  // memory looks to the plug-in.
  void RefuseAll();

  // Buffers handed out so far.
  std::size_t count() const;

  // The byte count asked for when `buffer` was handed out; 0 when it is not
  // one of this object's buffers. Lets the host read what the plug-in wrote
  // without trusting a length the plug-in reports.
  std::size_t SizeOf(const void* buffer) const;

 private:
  mutable std::mutex mutex_;
  void* head_ = nullptr;   // the chain of buffers; guarded by mutex_
  std::size_t count_ = 0;  // guarded by mutex_
  bool refuse_ = false;    // guarded by mutex_
};

}  // namespace tarnwick::host
