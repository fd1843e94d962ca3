// Unsolicited messages for every tunnel connection, sent on a fixed period.
//
// Each message is a frame with id 0, fn = mf 0x80 and sub-type 0x20 (flags
// 0), and the body of a named message without its leading zero word: the
// name length byte, the name, zeros up to P = (n + 9) rounded down to a
// multiple of 8, the data, two zero bytes.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/fault_knobs.h"

namespace tarnwick::server {

class TunnelRegistry;

inline constexpr uint8_t kServerMessageSubType = 0x20;

// The frames of `messages`, one after the other.
std::string BuildPushFrames(const std::vector<PushMessage>& messages);

class PushBroadcaster {
 public:
  // `frames` must outlive the broadcaster and every session.
  PushBroadcaster(boost::asio::io_context& io, TunnelRegistry& tunnels, const std::string& frames,
                  std::chrono::milliseconds period);
  PushBroadcaster(const PushBroadcaster&) = delete;
  PushBroadcaster& operator=(const PushBroadcaster&) = delete;

  // Sends every period from now until the I/O context stops.
  void Start();

 private:
  void Arm();

  TunnelRegistry& tunnels_;
  const std::string& frames_;
  const std::chrono::milliseconds period_;
  boost::asio::steady_timer timer_;
};

}  // namespace tarnwick::server
