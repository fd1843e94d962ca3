// ReadCompletionTable: hands the completion of a host read (IPluginHost slot
// 1) to whoever waits for that request.
//
// The waiter registers a sink for its HostReadRequest before it calls
// IDataProvider::Read, because the completion may come on any thread, also on
// the calling one before Read returns. The completion's data is valid during
// the call only, so the table copies it into the outcome before it calls the
// sink (outside the table's lock). Each registration takes one completion; a
// completion for a request nobody waits for (none registered, already
// completed, or cancelled) is refused and counted as stray, so a plug-in that
// completes a read twice shows up. When Read fails (a negative status, after
// which no completion comes) the waiter cancels its registration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

#include "host/read_outcome.h"
#include "tarnwick/request_records.h"
#include "tarnwick/status.h"
#include "tarnwick/status_block.h"

namespace tarnwick::host {

class ReadCompletionTable {
 public:
  ReadCompletionTable() = default;
  ReadCompletionTable(const ReadCompletionTable&) = delete;
  ReadCompletionTable& operator=(const ReadCompletionTable&) = delete;

  // Waits for the completion of `request` with `sink`. kStatusInvalidParameter
  // for a null request, an empty sink or a request that is waited for already.
  Status Expect(HostReadRequest* request, ReadCompletionSink sink);

  // Gives up waiting for `request`; true when it was still waited for (its
  // sink will not be called).
  bool Cancel(HostReadRequest* request);

  // The plug-in's completion: removes the request's registration and calls
  // its sink with the outcome. kStatusInvalidParameter, counted as stray, for
  // a request nobody waits for or a null status block.
  Status Complete(HostReadRequest* request, const StatusBlock* status, const void* data);

  // Requests waited for at the moment.
  std::size_t pending() const;
  // Completions refused so far.
  uint64_t stray_completions() const;

 private:
  mutable std::mutex mutex_;
  std::map<HostReadRequest*, ReadCompletionSink> waiters_;  // guarded by mutex_
  uint64_t stray_ = 0;                                      // guarded by mutex_
};

}  // namespace tarnwick::host
