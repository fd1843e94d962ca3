// A reply that a tunnel connection owes, from the moment its request is
// decoded until it is written.
//
// Data replies carry only where their bytes are; the image is read when the
// reply is written, straight into the connection's write buffer, so a queue
// of delayed data replies holds no data.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::server {

class Disk;

struct PendingReply {
  enum class Kind : uint8_t {
    kEmpty,  // header only: fn is the answer
    kBody,   // header and `body()`
    kData,   // header and `length` bytes of `disk` at `offset`
    kFrames, // ready-made frames (unsolicited messages), not a reply to anything
  };

  Kind kind = Kind::kEmpty;
  uint32_t fn = 0;
  uint32_t length = 0;  // kData: bytes to read
  uint64_t id = 0;
  const Disk* disk = nullptr;
  uint64_t offset = 0;
  // kBody and kFrames: bytes that outlive the reply (the catalogue's list
  // text, the server's push frames), or a copy of its own in `owned`.
  std::string_view shared;
  std::string owned;
  std::chrono::steady_clock::time_point due;  // with a delay: when it may be written
  bool read_ahead = false;  // a data request of read-ahead origin

  std::string_view body() const { return owned.empty() ? shared : std::string_view(owned); }
};

}  // namespace tarnwick::server
