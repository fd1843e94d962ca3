/*
 * Passes a read's completion to the ReadSlot its request belongs to and returns that slot's
 * status, refusing null first.
 */
#include "bench/bench_host.h"

#include "bench/read_slot.h"

namespace tarnwick::bench {

Status BenchHost::Complete(HostReadRequest* request, const StatusBlock* status,
                           const void* data) noexcept {
  if (request == nullptr) return kStatusInvalidParameter;
  return ReadSlot::FromRequest(request)->OnHostComplete(status, data);
}

}  // namespace tarnwick::bench
