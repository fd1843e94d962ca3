// The system thread pool, for work that may block for a long time
// (QueueUserWorkItem with WT_EXECUTELONGFUNCTION).
//
// A queued item never waits for a busy pool: when every pool thread is busy,
// the pool starts another one. Idle threads end after a while.
#pragma once

#include "platform/error.h"

namespace tarnwick::platform {

using WorkFunction = void (*)(void* context);

// Queues `work(context)` to run on a pool thread. Returns 0, or the system
// error when the item could not be queued (then it never runs); a null
// `work` is refused with kErrorInvalidParameter.
SystemError QueueLongWorkItem(WorkFunction work, void* context);

}  // namespace tarnwick::platform
