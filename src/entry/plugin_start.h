// The last two steps of the entry point: start the plug-in object and
// register it with the host. A failure of either tears the object down
// before the status is returned, so a failed start leaves no object and no
// registration behind; on success the host owns the registered object.
#pragma once

#include <cstdint>

#include "entry/data_factory.h"
#include "tarnwick/host.h"
#include "tarnwick/status.h"

namespace tarnwick::entry {

Status StartAndRegister(CDataFactory* factory, IPluginHost* host, uint64_t cache_bytes,
                        uint16_t host_value);

}  // namespace tarnwick::entry
