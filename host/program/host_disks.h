// The disks a host serves: for each application, the data server's catalogue
// (one line "NAME KEYHEX SIZE APPID" per disk) asked for through the
// plug-in's RequestList, and a provider per disk.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/disk_descriptor.h"
#include "tarnwick/plugin.h"
#include "tarnwick/status.h"

namespace tarnwick::host {

struct HostDisk {
  std::string name;
  std::array<uint8_t, kDiskKeySize> key{};
  uint64_t size = 0;
  uint32_t app = 0;
  DiskDescriptor descriptor{};       // as the plug-in is given it
  IDataProvider* provider = nullptr;  // one reference, the host's

  std::string key_hex() const;
};

// The disks of a catalogue text; lines that do not parse are skipped and
// counted in `*skipped`.
std::vector<HostDisk> ParseCatalogue(std::string_view text, size_t* skipped);

// Asks the plug-in for the catalogue of `app`. 255 (no disks) gives none.
Status ListDisks(IPlugin* plugin, uint32_t app, std::vector<HostDisk>* disks);

// Opens a provider for every disk.
Status OpenDisks(IPlugin* plugin, std::vector<HostDisk>* disks);

}  // namespace tarnwick::host
