// ServerMessage: a message from the data server that the plug-in hands to
// the host (IPluginHost slots 9 and 11), copied, because the plug-in's bytes
// are valid during its call only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tarnwick/status.h"

namespace tarnwick::host {

struct ServerMessage {
  bool named = false;         // slot 11; slot 9 brings messages without a name
  std::string name;           // named messages only
  uint16_t command = 0;       // the message record's command (named messages)
  bool has_callback = false;  // the callback holder held a callable (named messages)
  std::vector<uint8_t> data;
};

// Receives each message on the plug-in's calling thread; its status is the
// plug-in's result of the call.
using ServerMessageSink = std::function<Status(const ServerMessage& message)>;

}  // namespace tarnwick::host
