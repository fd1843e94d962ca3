// NbdExport: one disk as the NBD server offers it, read-only.
#pragma once

#include <cstdint>
#include <string>

#include "host/nbd/nbd_read_observer.h"
#include "host/nbd/read_gate.h"
#include "tarnwick/disk_descriptor.h"
#include "tarnwick/plugin.h"

namespace tarnwick::host {

struct NbdExport {
  std::string name;                   // the export name clients ask for
  uint64_t size = 0;                  // bytes; equal to descriptor.disk_size
  IDataProvider* provider = nullptr;  // reads go here; not owned
  DiskDescriptor descriptor{};        // app id, size, key: the read parameters come from it
  nbd::ReadGate* gate = nullptr;      // asked before every read; none: reads run at once
  NbdReadObserver* observer = nullptr;  // told of its reads (nbd_read_observer.h); not owned
};

}  // namespace tarnwick::host
