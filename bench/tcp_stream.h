// The throughput of one plain TCP stream on loopback: the limit beside which
// the cold reads are judged.
//
// A sender thread writes large buffers to a socket on 127.0.0.1 and the
// calling thread reads them until `bytes` have arrived. Both stop when
// `limit` has passed, so a stalled stream ends the measurement instead of
// hanging it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tarnwick::bench {

struct StreamResult {
  uint64_t bytes = 0;  // bytes received
  double seconds = 0;  // from the first write to the last byte received
  std::string error;   // empty when all `bytes` arrived
};

StreamResult MeasureLoopbackStream(uint64_t bytes, std::chrono::milliseconds limit);

}  // namespace tarnwick::bench
