// StatusBlock: the outcome of one request as it crosses the interface: the
// status and the number of bytes that came with it (the host's completion,
// the list sink, the reply of a server request).
#pragma once

#include <cstddef>
#include <cstdint>

#include "tarnwick/status.h"

namespace tarnwick {

struct StatusBlock {
  Status status;    // 0 or more: success; negative: failure
  uint32_t length;  // bytes delivered; 0 on failure
};

static_assert(offsetof(StatusBlock, status) == 0);
static_assert(offsetof(StatusBlock, length) == 4);
static_assert(sizeof(StatusBlock) == 8);

}  // namespace tarnwick
