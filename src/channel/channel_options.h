// The fixed timings and the UDP port of the channel client, in one place.
//
// The defaults are the product's values. Tests build a channel client with
// shorter times and a port of their own; production code keeps the defaults
// and never takes these from the environment.
#pragma once

#include <cstdint>
#include <functional>

namespace tarnwick::log {
class Logger;
}

namespace tarnwick::channel {

class BlockBufferSource;

struct ChannelOptions {
  // Connect plus handshake write must finish within this.
  uint32_t connect_limit_ms = 5000;
  // Pause after a failed connect before the next attempt.
  uint32_t retry_pause_ms = 3000;
  // A request older than this is failed instead of being written again.
  uint32_t request_expiry_ms = 20000;
  // The peers' UDP port, bound on 0.0.0.0; 0 takes any free port.
  uint16_t udp_port = 48715;
  // Where the channel client logs; null means the process's writer.
  log::Logger* logger = nullptr;
  // Block buffers for the bodies of size-word-0 requests, asked for without
  // waiting. Null: the sink's AllocBlockBuffer, once per body.
  BlockBufferSource* block_buffers = nullptr;
  // Called on an I/O thread, with no lock held, each time a tunnel
  // connection has sent its handshake (the first connect and every
  // reconnect). Must not block. Empty: nothing is called.
  std::function<void()> on_connected;
};

}  // namespace tarnwick::channel
