// ReadOutcome: how one host read ended, as the host keeps it after the
// plug-in's completion call (IPluginHost slot 1) has returned.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "tarnwick/status.h"

namespace tarnwick::host {

struct ReadOutcome {
  Status status = 0;
  uint32_t length = 0;        // the status block's length
  bool has_data = false;      // the completion came with a data pointer
  const void* pointer = nullptr;  // that pointer, for identity checks only
  std::vector<uint8_t> data;  // a copy of `length` bytes from that pointer
};

// Receives the outcome of one read; called once, on whatever thread the
// plug-in completes on.
using ReadCompletionSink = std::function<void(ReadOutcome&& outcome)>;

}  // namespace tarnwick::host
