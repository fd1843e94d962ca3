// The gate before anything else happens: the café's configuration must name
// the PC as one of a netbar, and the host must not have asked the plug-in to
// stay out. A declined start writes no log and creates no file.
#pragma once

#include <cstdint>

#include "tarnwick/registration.h"
#include "tarnwick/status.h"

namespace tarnwick::entry {

// kStatusPluginDeclined when `netbar` (the [local] key) is 0 or `param`
// carries kInitFlagDecline; otherwise kStatusSuccess.
constexpr Status CheckStartGate(uint32_t netbar, const PluginInitParam& param) {
  if (netbar == 0 || (param.flags & kInitFlagDecline) != 0) return kStatusPluginDeclined;
  return kStatusSuccess;
}

}  // namespace tarnwick::entry
