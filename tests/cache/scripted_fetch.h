// A block fetch as a scripted data server reads it off its tunnel.
#pragma once

#include <cstdint>
#include <cstring>

#include "cache/cache_fixture.h"
#include "support/script_server.h"

namespace tarnwick::test {

struct Fetch {
  uint64_t id = 0;
  uint64_t offset = 0;
  uint32_t length = 0;
};

// The fetch in `frame`, a data request (payload: the disk size, then the
// read parameters of the block); false for any other frame. `disk_size`
// may be null.
inline bool ParseFetch(const ScriptFrame& frame, Fetch* fetch, uint64_t* disk_size = nullptr) {
  if (((frame.header.fn >> 16) & 0xFF) != kRequestTypeData) return false;
  if (frame.payload.size() < 8 + sizeof(ReadParams)) return false;
  ReadParams params;
  std::memcpy(&params, frame.payload.data() + 8, sizeof params);
  fetch->id = frame.header.id;
  fetch->offset = params.offset;
  fetch->length = params.read_length;
  if (disk_size != nullptr) std::memcpy(disk_size, frame.payload.data(), sizeof *disk_size);
  return true;
}

}  // namespace tarnwick::test
