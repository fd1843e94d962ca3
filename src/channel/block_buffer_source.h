// BlockBufferSource: block buffers for reply bodies, asked for without
// waiting, so that an I/O thread never sleeps for one.
//
// TryAllocBlockBuffer makes one attempt: a 131072-byte buffer, or null, in
// which case the source has already asked for room (the aging thread). The
// connection that gets null tries again after retry().pause_ms on a timer of
// its own, up to retry().attempts attempts in all, and only then gives the
// reply up for want of memory. Buffers go back through the sink's
// FreeBlockBuffer. Safe from any thread.
#pragma once

#include <cstdint>

namespace tarnwick::channel {

struct BlockBufferRetry {
  uint32_t attempts = 3;
  uint32_t pause_ms = 500;
};

class BlockBufferSource {
 public:
  virtual uint8_t* TryAllocBlockBuffer() = 0;
  virtual BlockBufferRetry block_buffer_retry() const = 0;

 protected:
  ~BlockBufferSource() = default;
};

}  // namespace tarnwick::channel
