/*
 * Settles where a command's answer goes, the caller's own buffer or a newly allocated one.
 */
#include "peer/output_provision.h"

namespace tarnwick::peer {

Status ProvideOutput(PluginCallbackParam* param, const Allocator* allocator, uint32_t size) {
  // A preset output needs no allocator, and its capacity stays as the caller gave it.
  if (param->output != nullptr) {
    return param->output_capacity < size ? kHresultInsufficientBuffer : kStatusSuccess;
  }
  if (allocator == nullptr || !*allocator) return kHresultInvalidArgument;
  void* buffer = (*allocator)(size);
  if (buffer == nullptr) return kHresultOutOfMemory;
  param->output = buffer;
  param->output_capacity = size;
  return kStatusSuccess;
}

}  // namespace tarnwick::peer
