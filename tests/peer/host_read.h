// A host read of a started plug-in object's disk, for the endpoint tests.
#pragma once

#include <cstdint>
#include <string>

#include "entry/data_factory.h"
#include "host/plugin_host.h"
#include "tarnwick/disk_descriptor.h"

namespace tarnwick::test {

// Reads `length` bytes at `offset` of the disk `descriptor` names as the
// host does (no read-ahead), from the cache or the server. The bytes, or an
// empty string after a failed expectation.
std::string HostRead(entry::CDataFactory* factory, host::PluginHost& host,
                     const DiskDescriptor& descriptor, uint64_t offset, uint32_t length);

}  // namespace tarnwick::test
