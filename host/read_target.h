// ReadTarget: where the completion of a host read goes when its record says
// so, without a look-up shared by every read.
//
// The host owns the bytes of its read records that the plug-in does not use;
// bytes 8 to 15 (`reserved0`) of a record marked with SetReadTarget hold the
// target, which PluginHost::Complete calls directly. A record whose bytes 8
// to 15 are zero goes to the ReadCompletionTable as before.
#pragma once

#include <cstring>

#include "tarnwick/request_records.h"
#include "tarnwick/status_block.h"

namespace tarnwick::host {

class ReadTarget {
 public:
  // Called once per read, on any thread; `data` is valid during the call only.
  virtual void OnReadComplete(HostReadRequest* request, const StatusBlock* status,
                              const void* data) = 0;

 protected:
  ~ReadTarget() = default;
};

inline void SetReadTarget(HostReadRequest* request, ReadTarget* target) {
  static_assert(sizeof(request->reserved0) >= sizeof target);
  std::memcpy(request->reserved0, &target, sizeof target);
}

inline ReadTarget* ReadTargetOf(const HostReadRequest* request) {
  ReadTarget* target;
  std::memcpy(&target, request->reserved0, sizeof target);
  return target;
}

}  // namespace tarnwick::host
