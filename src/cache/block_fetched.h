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
#pragma once

#include "cache/fetch_batch.h"
#include "tarnwick/request_records.h"
#include "tarnwick/status.h"
#include "tarnwick/status_block.h"

namespace tarnwick::cache {

// `data` is the block buffer of a successful reply, which passes to the
// block (or back to the pool).
Status OnBlockFetched(FetchBatch* batch, BlockFetch* fetch, const StatusBlock* status,
                      uint8_t* data);

}  // namespace tarnwick::cache
