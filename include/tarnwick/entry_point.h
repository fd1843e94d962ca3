// The plug-in library's one export, looked up by its plain name.
#pragma once

#include "tarnwick/status.h"

namespace tarnwick {

class IPluginHost;
struct PluginInitParam;

inline constexpr char kEntryPointName[] = "TarnwickInit";

// The host object (kept by the plug-in) and the start-up record (read during
// the call only) → 0 when started and registered.
using TarnwickInitFn = Status (*)(IPluginHost* host, const PluginInitParam* param);

}  // namespace tarnwick
