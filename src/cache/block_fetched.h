// OnBlockFetched: the completion of one server fetch of a fetch batch.
//
// A failed fetch completes the batch's host request at once (the first
// failure wins), marks its block failed and, unless the batch is a
// promotion, takes it out of the index; so does a reply with fewer bytes
// than the fetch asked for. A successful one fills its block.
// The fetch that brings the batch's pending count to 0 finishes it: it
// delivers the host read (CompleteRead, which may wait for blocks other
// batches fetch), lists the batch's new blocks that did not fail at the
// newest end of the LRU list, touches the others, drops the batch's
// references and its provider user, and frees it.
//
// A finish that would wait (a block of the batch is still pending in
// another batch) must not run on an I/O thread: that thread may be the one
// that has to read the very reply it waits for. Given a `defer` queue, such
// a finish goes there whole (CompleteRead, then the LRU steps and the free,
// in that order) and the host is completed on a thread of that queue. Without
// one (a thread that may block) it runs here.
#pragma once

#include "cache/fetch_batch.h"
#include "tarnwick/request_records.h"
#include "tarnwick/status.h"
#include "tarnwick/status_block.h"

namespace tarnwick::cache {

// Work that may block, for threads that must not.
class BlockingWorkQueue {
 public:
  using Work = void (*)(void* context);
  // Queues `work(context)`; false when it cannot, and then it never runs.
  virtual bool Queue(Work work, void* context) = 0;

 protected:
  ~BlockingWorkQueue() = default;
};

// `data` is the block buffer of a successful reply, which passes to the
// block (or back to the pool).
Status OnBlockFetched(FetchBatch* batch, BlockFetch* fetch, const StatusBlock* status,
                      uint8_t* data, BlockingWorkQueue* defer = nullptr);

}  // namespace tarnwick::cache
