// The output buffer of a plug-in callback command (257, 259).
//
// With no output preset, the host's allocator gives one of `size` bytes,
// which becomes the output and `size` its capacity: 0x80070057 when the
// allocator is empty (or missing), 0x80070008 when it gives null. A preset
// output must have room for `size` bytes, else 0x8007007A. Nothing is written
// on failure; the caller then writes its `size` bytes to the output.
#pragma once

#include <cstdint>

#include "tarnwick/callback_records.h"
#include "tarnwick/callbacks.h"
#include "tarnwick/status.h"

namespace tarnwick::peer {

Status ProvideOutput(PluginCallbackParam* param, const Allocator* allocator, uint32_t size);

}  // namespace tarnwick::peer
